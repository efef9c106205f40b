#pragma once
// What the binary and the XML property-list readers share: their limits, their error texts and string values.
//
// Both formats are read here rather than by libplist, whose reader copies every shared reference of a
// binary list, recurses without bound while parsing and freeing, and aborts on some malformed strings.
// The limits are checked before a tree is built (binary) or while the single pass builds it (XML, which
// cannot share nodes and so never grows beyond its own size).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/platform/Plist.h"

namespace tavrin::platform::plist_reader {

// Seconds between 1970-01-01 and 2001-01-01, the property-list date epoch.
inline constexpr double kEpoch2001 = 978307200.0;
// The largest property list read, as bytes and as XML text converted to UTF-8.
inline constexpr std::size_t kMaxPlistBytes = 64u * 1024u * 1024u;
inline constexpr int kMaxDepth = 512;                              // containers below the root
inline constexpr std::uint64_t kMaxNodes = 200000;                 // values and keys, a shared one each time reached
inline constexpr std::uint64_t kMaxExpandedBytes = kMaxPlistBytes;  // string and data bytes, counted the same way

inline constexpr const char* kTooLargeError = "property list too large";
inline constexpr const char* kLimitsError = "property list exceeds the reader's limits";
inline constexpr const char* kMalformedError = "not a property list";

// A string value as read: text holding NUL cannot be used as text.
inline PlistValue stringValue(std::string text) {
  if (text.find('\0') != std::string::npos) {
    return PlistValue(PlistValue::Unusable{PlistValue::Unusable::Reason::textWithNul});
  }
  return PlistValue(std::move(text));
}

// Each sets *error on refusal.
std::optional<PlistValue> readBinaryPlist(std::string_view bytes, std::string* error);
std::optional<PlistValue> readXmlPlist(std::string_view bytes, std::string* error);

}  // namespace tavrin::platform::plist_reader
