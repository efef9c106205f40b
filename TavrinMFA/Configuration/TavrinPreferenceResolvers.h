#pragma once
// Reading and checking one preference key: value, where it came from ("cfprefs-managed", "cfprefs-user",
// "DEFAULT(...)"), and the raw text that was read. Nothing here fails: every unusable value falls back to
// the default with a source word that says why.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TavrinMFA/Policy/TavrinMFAPolicyDecider.h"
#include "tavrin/platform/Plist.h"

namespace TavrinPreferenceResolvers {

inline constexpr std::string_view kSourceManaged = "cfprefs-managed";
inline constexpr std::string_view kSourceUser = "cfprefs-user";
inline constexpr std::string_view kSourceMissing = "DEFAULT(missing)";
inline constexpr std::string_view kSourceInvalid = "DEFAULT(invalid-value)";
inline constexpr std::string_view kSourceOutOfRange = "DEFAULT(out-of-range)";
inline constexpr std::string_view kSourceBuiltIn = "DEFAULT(built-in)";

// One key as the preferences gave it: app value, else any-user/any-host value; forced when a profile
// manages the key.
struct ReadValue {
  std::optional<tavrin::platform::PlistValue> value;
  bool forced = false;
};
ReadValue read(std::string_view domain, std::string_view key);

struct StringResult {
  std::string value;
  std::string source;
};
struct BoolResult {
  bool value = false;
  std::string source;
};
struct IntResult {
  std::int64_t value = 0;
  bool isDefault = true;
  std::string source;
  std::string raw;
};
struct FailModeResult {
  TavrinMFAFailMode value = TavrinMFAFailMode::bypass;
  bool isDefault = true;
  std::string source;
  std::string raw;
};
struct OfflineAuthResult {
  bool value = true;
  bool isDefault = true;
  std::string source;
  std::string raw;
};

// Read from the preferences.
StringResult resolveString(std::string_view domain, std::string_view key);
BoolResult resolveBool(std::string_view domain, std::string_view key, bool defaultValue);
IntResult resolveInt(std::string_view domain, std::string_view key, std::int64_t defaultValue,
                     std::optional<std::int64_t> minimum = std::nullopt,
                     std::optional<std::int64_t> maximum = std::nullopt);
FailModeResult resolveFailMode(std::string_view domain, std::string_view key, TavrinMFAFailMode defaultValue);
OfflineAuthResult resolveOfflineAuth(std::string_view domain, std::string_view key, bool defaultValue);

// The same rules over a value already read.
StringResult resolveString(const ReadValue& read);
BoolResult resolveBool(const ReadValue& read, bool defaultValue);
IntResult resolveInt(const ReadValue& read, std::int64_t defaultValue, std::optional<std::int64_t> minimum,
                     std::optional<std::int64_t> maximum);
FailModeResult resolveFailMode(const ReadValue& read, TavrinMFAFailMode defaultValue);
OfflineAuthResult resolveOfflineAuth(const ReadValue& read, bool defaultValue);

// Staging when the release channel is exactly the string "dev", else production.
std::string defaultAPIBaseURLString(const std::optional<tavrin::platform::PlistValue>& releaseChannel);

// The name of a value's type in "DEFAULT(wrong-type:<name>)" and its short textual description (numbers in
// their own textual form; containers and data by size only, so a stray blob never floods a line).
std::string typeName(const tavrin::platform::PlistValue& value);
std::string describe(const tavrin::platform::PlistValue& value);

}  // namespace TavrinPreferenceResolvers
