// Writing property lists through libplist, in an object of its own: programs that only read them (the
// rotation tool) then neither link nor load libplist.
#include "tavrin/platform/Plist.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <plist/plist.h>

namespace tavrin::platform {

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the property-list date epoch.
constexpr double kEpoch2001 = 978307200.0;

// Lets unique_ptr own a plist_t, which is a plain void pointer. Freeing a root node also frees the
// children attached to it.
struct PlistDeleter {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

plist_t bigUnsignedNode(uint64_t value) {
  // plist_new_uint writes values above INT64_MAX as negative; the XML reader keeps the unsigned width.
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><integer>" +
                          std::to_string(value) + "</integer></plist>";
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
  // If the parser yields no node, plist_new_uint supplies the integer instead.
  return node != nullptr ? node : plist_new_uint(value);
}

// Whether XML text can carry the value: libplist takes text as C strings, which end at a NUL.
bool writable(const PlistValue& value) {
  if (value.isUnusable()) return false;
  const auto* s = value.asString();
  return s == nullptr || s->find('\0') == std::string::npos;
}

plist_t toNode(const PlistValue& value) {
  struct Visitor {
    plist_t operator()(bool b) const { return plist_new_bool(b ? 1 : 0); }
    plist_t operator()(std::int64_t i) const { return plist_new_uint(static_cast<uint64_t>(i)); }
    plist_t operator()(const PlistValue::BigUnsigned& u) const { return bigUnsignedNode(u.value); }
    plist_t operator()(double d) const { return plist_new_real(d); }
    plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
    plist_t operator()(const PlistValue::Date& d) const {
      // Whole seconds, the earlier one for a date between two: libplist would write a negative time with
      // a fraction as the later one.
      const double whole = std::floor(d.secondsSince1970 - kEpoch2001);
      const double lo = std::numeric_limits<int32_t>::min();
      const double hi = std::numeric_limits<int32_t>::max();
      return plist_new_date(static_cast<int32_t>(std::isnan(whole) ? 0 : std::clamp(whole, lo, hi)), 0);
    }
    plist_t operator()(const PlistValue::Data& d) const { return plist_new_data(d.bytes.data(), d.bytes.size()); }
    plist_t operator()(const PlistValue::Array& a) const {
      plist_t arr = plist_new_array();
      for (const auto& v : a) {
        if (writable(v)) plist_array_append_item(arr, toNode(v));
      }
      return arr;
    }
    plist_t operator()(const PlistValue::Unusable&) const { return plist_new_dict(); }
    plist_t operator()(const PlistValue::Dict& d) const {
      plist_t dict = plist_new_dict();
      for (const auto& [k, v] : d) {
        if (k.find('\0') == std::string::npos && writable(v)) plist_dict_set_item(dict, k.c_str(), toNode(v));
      }
      return dict;
    }
  };
  return std::visit(Visitor{}, value.storage());
}

}  // namespace

std::string toXmlPlist(const PlistValue& value) {
  PlistPtr node(writable(value) ? toNode(value) : plist_new_dict());
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(node.get(), &xml, &len);
  if (xml == nullptr) return {};
  // libplist writes a CR in text as it is, and an XML reader would read it as LF; its own layout has none.
  std::string out;
  out.reserve(len);
  for (const char c : std::string_view(xml, len)) {
    if (c == '\r') out += "&#13;";
    else out += c;
  }
  free(xml);
  return out;
}

}  // namespace tavrin::platform
