#pragma once
// Settings of an existing installation and of a configuration profile, and the field locks they imply.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InstallerContract.h"
#include "SetupInput.h"
#include "tavrin/platform/Plist.h"

// What a preferences file of an installed connector holds. The readers never copy the token or the key in
// here; they set only the presence flags.
struct ExistingPreferences {
  std::optional<std::string> apiBaseURL;
  std::optional<std::string> systemToken;
  std::optional<std::string> secretKey;
  std::optional<FailMode> failMode;
  std::optional<bool> offlineAuth;
  std::optional<ConnectorLogLevel> logLevel;
  std::optional<bool> debugTavrinRequests;
  std::optional<bool> enableSensitiveDataLogging;
  bool systemTokenPresent = false;
  bool secretKeyPresent = false;

  bool hasSystemToken() const;
  bool hasSecretKey() const;

  bool operator==(const ExistingPreferences&) const = default;
};

// Fields an update keeps from the installation (read-only, not validated).
struct UpdateFieldLocks {
  bool apiBaseURL = false;
  bool systemToken = false;
  bool secretKey = false;
  bool failMode = false;
  bool offlineAuth = false;
  bool logLevel = false;
  bool debugTavrinRequests = false;
  bool enableSensitiveDataLogging = false;

  UpdateFieldLocks() = default;
  explicit UpdateFieldLocks(const std::optional<ExistingPreferences>& existing);

  // All three connection fields are kept, so an update needs no credentials screen.
  bool credentialsComplete() const { return apiBaseURL && systemToken && secretKey; }

  bool operator==(const UpdateFieldLocks&) const = default;
};

// What a configuration profile sets.
struct ManagedPreferences {
  std::vector<std::string> keys;  // every key of the profile, sorted ascending
  std::optional<FailMode> failMode;
  std::optional<bool> offlineAuth;
  std::optional<ConnectorLogLevel> logLevel;
  std::optional<bool> debugTavrinRequests;
  std::optional<bool> enableSensitiveDataLogging;

  static constexpr std::array<const char*, 5> policyKeys{"failMode", "offlineAuth", "rememberDeviceIPCheckEnabled",
                                                         "enabled", "requestTimeoutMs"};
  static constexpr std::array<const char*, 3> connectionKeys{"apiBaseURL", "systemToken", "secretKey"};
  static constexpr std::array<const char*, 4> otherRuntimeKeys{"logLevel", "callbackURL", "debugTavrinRequests",
                                                               "enableSensitiveDataLogging"};

  ManagedPreferences() = default;
  explicit ManagedPreferences(const tavrin::platform::PlistValue::Dict& dictionary);

  // The profile at a macOS path (mapped through the system root); nullopt when it is missing, unreadable,
  // not a property list or not a dictionary.
  static std::optional<ManagedPreferences> read(std::string_view macPath = InstallerContract::managedPreferencesPath);

  // The keys that are policy or other runtime keys, in sorted order.
  std::vector<std::string> runtimeKeys() const;
  bool containsConnectionSettings() const;

  bool operator==(const ManagedPreferences&) const = default;
};

// Fields a profile sets; their controls are disabled whatever the mode.
struct ManagedFieldLocks {
  bool failMode = false;
  bool offlineAuth = false;
  bool logLevel = false;
  bool debugTavrinRequests = false;
  bool enableSensitiveDataLogging = false;

  ManagedFieldLocks() = default;
  explicit ManagedFieldLocks(const std::optional<ManagedPreferences>& managed);

  bool operator==(const ManagedFieldLocks&) const = default;
};

// The lenient conversions every preference reader of the setup application uses.
namespace PreferenceValue {
std::optional<bool> boolValue(const std::optional<tavrin::platform::PlistValue>& value);
std::optional<std::int64_t> intValue(const std::optional<tavrin::platform::PlistValue>& value);
// Convenience forms for a value that may be missing from a dictionary.
std::optional<bool> boolValue(const tavrin::platform::PlistValue* value);
std::optional<std::int64_t> intValue(const tavrin::platform::PlistValue* value);
}  // namespace PreferenceValue
