#pragma once
// The constants the setup application, the installer package and the installed plug-in agree on, and the
// processor family the installer compares with the embedded manifest. All paths are macOS paths; map them
// with tavrin::platform::systemPath before touching the file system.
#include <cstdint>
#include <string>

namespace InstallerContract {

inline constexpr std::int64_t version = 1;
inline constexpr const char* mechanismName = "TavrinMFA:authenticate";
inline constexpr const char* preferencesDomain = "com.tavrin.macos.mfa";
inline constexpr const char* userPreferencesPath = "/Library/Preferences/com.tavrin.macos.mfa.plist";
inline constexpr const char* managedPreferencesPath = "/Library/Managed Preferences/com.tavrin.macos.mfa.plist";
inline constexpr const char* currentBundlePath = "/Library/Security/SecurityAgentPlugins/TavrinMFA.bundle";
inline constexpr const char* packageName = "TavrinMFA.pkg";
inline constexpr const char* installerLogPath = "/private/tmp/tavrinmfa-bootstrap-install.log";
inline constexpr const char* setupLogArchiveDirectory = "/Library/Application Support/Tavrin/Logs";

// Per real user id (getuid), computed on every call: "/private/tmp/tavrinmfa-setup-<uid>.log".
std::string setupLogPath();
// "/Library/Application Support/Tavrin/Logs/tavrinmfa-setup-<uid>.log".
std::string archivedSetupLogPath();

// The same paths for a given user id (what the two above use).
std::string setupLogPathForUser(std::uint32_t uid);
std::string archivedSetupLogPathForUser(std::uint32_t uid);

}  // namespace InstallerContract

namespace HardwareArchitecture {

// "arm64" on an ARM machine, "x86_64" otherwise (including when the machine cannot be told).
std::string current();

// The result for a `uname` machine name: "arm64" for "arm64" and "aarch64", else "x86_64".
std::string fromMachineName(const std::string& machine);

}  // namespace HardwareArchitecture
