#include "tavrin/platform/Plist.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::platform {

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the property-list date epoch.
constexpr double kEpoch2001 = 978307200.0;
// libplist takes a 32-bit length.
constexpr std::size_t kMaxPlistBytes = 64u * 1024u * 1024u;

struct PlistDeleter {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

void setError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// libplist keeps every integer as 64 bits plus a width; the width (which tells a large unsigned value from a
// negative one) only shows in the XML it writes.
bool nodeIsBigUnsigned(plist_t node) {
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(node, &xml, &len);
  if (xml == nullptr) return false;
  const bool negative = std::strstr(xml, "<integer>-") != nullptr;
  free(xml);
  return !negative;
}

std::optional<PlistValue> fromNode(plist_t node, int depth) {
  if (node == nullptr || depth > 512) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return PlistValue(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) && nodeIsBigUnsigned(node))
        return PlistValue(PlistValue::BigUnsigned{u});
      return PlistValue(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return PlistValue(d);
    }
    case PLIST_STRING: {
      uint64_t len = 0;
      const char* s = plist_get_string_ptr(node, &len);
      return PlistValue(std::string(s != nullptr ? s : "", s != nullptr ? len : 0));
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return PlistValue(PlistValue::Date{kEpoch2001 + sec + usec / 1e6});
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      return PlistValue(PlistValue::Data{std::string(p != nullptr ? p : "", p != nullptr ? len : 0)});
    }
    case PLIST_ARRAY: {
      PlistValue::Array arr;
      const uint32_t n = plist_array_get_size(node);
      arr.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        auto v = fromNode(plist_array_get_item(node, i), depth + 1);
        if (!v) return std::nullopt;
        arr.push_back(std::move(*v));
      }
      return PlistValue(std::move(arr));
    }
    case PLIST_DICT: {
      PlistValue::Dict dict;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (it == nullptr) return PlistValue(std::move(dict));
      bool ok = true;
      while (true) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (item == nullptr) {
          free(key);
          break;
        }
        auto v = fromNode(item, depth + 1);
        if (!v || key == nullptr) {
          free(key);
          ok = false;
          break;
        }
        dict.insert_or_assign(std::string(key), std::move(*v));
        free(key);
      }
      free(it);
      if (!ok) return std::nullopt;
      return PlistValue(std::move(dict));
    }
    case PLIST_UID: {
      // Written the way the platform converts a UID to XML.
      uint64_t uid = 0;
      plist_get_uid_val(node, &uid);
      return PlistValue(PlistValue::Dict{{"CF$UID", PlistValue(static_cast<int64_t>(uid))}});
    }
    default:
      return std::nullopt;
  }
}

plist_t bigUnsignedNode(uint64_t value) {
  // plist_new_uint writes values above INT64_MAX as negative; the XML reader keeps the unsigned width.
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><integer>" +
                          std::to_string(value) + "</integer></plist>";
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
  return node != nullptr ? node : plist_new_uint(value);
}

plist_t toNode(const PlistValue& value) {
  struct Visitor {
    plist_t operator()(bool b) const { return plist_new_bool(b ? 1 : 0); }
    plist_t operator()(std::int64_t i) const { return plist_new_uint(static_cast<uint64_t>(i)); }
    plist_t operator()(const PlistValue::BigUnsigned& u) const { return bigUnsignedNode(u.value); }
    plist_t operator()(double d) const { return plist_new_real(d); }
    plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
    plist_t operator()(const PlistValue::Date& d) const {
      const double rel = d.secondsSince1970 - kEpoch2001;
      double whole = std::floor(rel);
      int32_t usec = static_cast<int32_t>(std::llround((rel - whole) * 1e6));
      if (usec >= 1000000) {
        whole += 1;
        usec -= 1000000;
      }
      const double lo = std::numeric_limits<int32_t>::min();
      const double hi = std::numeric_limits<int32_t>::max();
      const int32_t sec = static_cast<int32_t>(std::isnan(whole) ? 0 : std::clamp(whole, lo, hi));
      return plist_new_date(sec, usec);
    }
    plist_t operator()(const PlistValue::Data& d) const { return plist_new_data(d.bytes.data(), d.bytes.size()); }
    plist_t operator()(const PlistValue::Array& a) const {
      plist_t arr = plist_new_array();
      for (const auto& v : a) plist_array_append_item(arr, toNode(v));
      return arr;
    }
    plist_t operator()(const PlistValue::Dict& d) const {
      plist_t dict = plist_new_dict();
      for (const auto& [k, v] : d) plist_dict_set_item(dict, k.c_str(), toNode(v));
      return dict;
    }
  };
  return std::visit(Visitor{}, value.storage());
}

}  // namespace

std::optional<double> PlistValue::numberAsDouble() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b ? 1.0 : 0.0;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<BigUnsigned>(&v_)) return static_cast<double>(u->value);
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

std::optional<std::int64_t> PlistValue::numberAsInt64() const {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (const auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (std::holds_alternative<BigUnsigned>(v_)) return kMax;  // clamped rather than wrapped negative
  if (const auto* d = std::get_if<double>(&v_)) {
    if (std::isnan(*d)) return 0;
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (*d >= 9223372036854775808.0) return kMax;
    if (*d <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(*d);  // truncates toward zero
  }
  return std::nullopt;
}

std::optional<PlistValue> parsePlist(std::string_view bytes, std::string* error) {
  if (bytes.empty()) {
    setError(error, "empty property list");
    return std::nullopt;
  }
  if (bytes.size() > kMaxPlistBytes) {
    setError(error, "property list too large");
    return std::nullopt;
  }
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  PlistPtr guard(root);
  if (root == nullptr) {
    setError(error, "not a property list");
    return std::nullopt;
  }
  auto value = fromNode(root, 0);
  if (!value) setError(error, "unsupported property-list content");
  return value;
}

std::optional<PlistValue> readPlistFile(const std::string& realPath, std::string* error) {
  // O_NONBLOCK so a FIFO planted at the path cannot hang the open; only regular files are read.
  const int fd = ::open(realPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    setError(error, std::string("cannot open: ") + std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    setError(error, "not a regular file");
    return std::nullopt;
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxPlistBytes) {
    ::close(fd);
    setError(error, "property list too large");
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      setError(error, std::string("cannot read: ") + std::strerror(errno));
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxPlistBytes) {
      ::close(fd);
      setError(error, "property list too large");
      return std::nullopt;
    }
  }
  ::close(fd);
  return parsePlist(bytes, error);
}

std::string toXmlPlist(const PlistValue& value) {
  PlistPtr node(toNode(value));
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(node.get(), &xml, &len);
  if (xml == nullptr) return {};
  std::string out(xml, len);
  free(xml);
  return out;
}

}  // namespace tavrin::platform
