#pragma once
// Withdraws the web prompt's remembered-device state when the machine's public IPv4 address has changed
// since the last login attempt. Called once per attempt on a background queue; blocks for the lookup (3 s
// budget) and, when the address changed, for the prompt's wipe. Never changes a login's outcome.
//
// The last address lives in "/private/var/tmp/TavrinMFA/public-ip-shadow.plist". The directory is used only
// when it is a real directory owned by this process's user, and each write makes it 0700; the file is read
// without following links or blocking, only when it is a small regular file, and replaced through a
// private temporary file and a rename.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "TavrinRememberDeviceIPPolicy.h"

class TavrinMFAConfiguration;

class TavrinMFARememberDeviceIPGuard {
 public:
  TavrinMFARememberDeviceIPGuard() = default;  // exists; nothing uses an instance

  // Wipes the prompt's website data; true only when the wipe was confirmed. The coordinator passes the
  // prompt's real one, so these services build and test without GTK or WebKit.
  using ResetPromptPersistentStorage = std::function<bool(std::string_view reason, std::string_view attemptIdentifier)>;

  static constexpr const char* kShadowDirectoryPath = "/private/var/tmp/TavrinMFA";
  static constexpr const char* kShadowFilePath = "/private/var/tmp/TavrinMFA/public-ip-shadow.plist";
  // A shadow holds one short address; anything larger is not ours.
  static constexpr long kMaxShadowFileBytes = 64 * 1024;

  static void enforceIfNeeded(const TavrinMFAConfiguration& configuration, std::string_view attemptId,
                              const ResetPromptPersistentStorage& resetPromptStorage);
  // The same with an empty attempt id.
  static void enforceIfNeeded(const TavrinMFAConfiguration& configuration,
                              const ResetPromptPersistentStorage& resetPromptStorage);

 private:
  static std::optional<std::string> fetchPublicIP(std::string_view attemptId);
  static std::optional<std::string> readShadowPublicIP();
  static void writeShadowPublicIP(const std::string& publicIP, std::string_view attemptId);
  static void logSensitiveIP(const std::string& publicIP, std::string_view attemptId);
};
