// Property-list values, and reading a list from bytes or a file with the reader its format needs.
#include "tavrin/platform/Plist.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PlistReader.h"

namespace tavrin::platform {

using plist_reader::kMaxPlistBytes;
using plist_reader::kTooLargeError;

namespace {

void setError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

}  // namespace

// A boolean counts as a number here, 1 or 0, and a value of a non-numeric kind gives nullopt.
// Integers beyond 2^53 may round: 9007199254740993 comes back as 9007199254740992.
std::optional<double> PlistValue::numberAsDouble() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b ? 1.0 : 0.0;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<BigUnsigned>(&v_)) return static_cast<double>(u->value);
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

// Out-of-range numbers saturate instead of failing, so nullopt means only that the value is not
// numeric: 1e19 gives the int64 maximum, -1e19 the minimum.
std::optional<std::int64_t> PlistValue::numberAsInt64() const {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (const auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (std::holds_alternative<BigUnsigned>(v_)) return kMax;  // clamped rather than wrapped negative
  if (const auto* d = std::get_if<double>(&v_)) {
    // NaN compares false with both bounds below and would reach the cast, which is undefined for
    // it.
    if (std::isnan(*d)) return 0;
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (*d >= 9223372036854775808.0) return kMax;
    if (*d <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(*d);  // truncates toward zero
  }
  return std::nullopt;
}

// The size limit is applied before the format is chosen, so it binds both readers.
std::optional<PlistValue> parsePlist(std::string_view bytes, std::string* error) {
  if (bytes.empty()) {
    setError(error, "empty property list");
    return std::nullopt;
  }
  if (bytes.size() > kMaxPlistBytes) {
    setError(error, kTooLargeError);
    return std::nullopt;
  }
  // substr stops at the end of the input, so one shorter than eight bytes just fails the match and
  // goes to the XML reader.
  if (bytes.substr(0, 8) == "bplist00") return plist_reader::readBinaryPlist(bytes, error);
  return plist_reader::readXmlPlist(bytes, error);
}

std::optional<PlistValue> readPlistFile(const std::string& realPath, std::string* error) {
  // O_NONBLOCK so a FIFO planted at the path cannot hang the open; only regular files are read.
  const int fd = ::open(realPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    setError(error, std::string("cannot open: ") + std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  // Checking the open descriptor, not the path, ties the answer to the very file read below, even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    setError(error, "not a regular file");
    return std::nullopt;
  }
  // Refusing here keeps an oversized file from driving the reserve below.
  if (static_cast<std::size_t>(st.st_size) > kMaxPlistBytes) {
    ::close(fd);
    setError(error, kTooLargeError);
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
    // The file can grow after fstat, so the limit is checked again per chunk; bytes overshoots it
    // by at most one buffer.
    if (bytes.size() > kMaxPlistBytes) {
      ::close(fd);
      setError(error, kTooLargeError);
      return std::nullopt;
    }
  }
  ::close(fd);
  // An empty file gets this far and fails as an empty property list.
  return parsePlist(bytes, error);
}

}  // namespace tavrin::platform
