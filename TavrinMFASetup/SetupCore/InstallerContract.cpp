/*
 * Builds the per-user setup log paths and reduces a machine name to one of two processor names.
 * The functions without arguments supply the live value, from getuid or uname, and leave the
 * result to their counterparts that take it as a parameter.
 */
#include "InstallerContract.h"

#include <sys/utsname.h>
#include <unistd.h>

namespace InstallerContract {

std::string setupLogPathForUser(std::uint32_t uid) {
  return "/private/tmp/tavrinmfa-setup-" + std::to_string(uid) + ".log";
}

std::string archivedSetupLogPathForUser(std::uint32_t uid) {
  return "/Library/Application Support/Tavrin/Logs/tavrinmfa-setup-" + std::to_string(uid) + ".log";
}

// User 501 gets "/private/tmp/tavrinmfa-setup-501.log"; an effective id of 0 does not change that.
std::string setupLogPath() { return setupLogPathForUser(static_cast<std::uint32_t>(getuid())); }

std::string archivedSetupLogPath() { return archivedSetupLogPathForUser(static_cast<std::uint32_t>(getuid())); }

}  // namespace InstallerContract

namespace HardwareArchitecture {

std::string fromMachineName(const std::string& machine) {
  return machine == "arm64" || machine == "aarch64" ? "arm64" : "x86_64";
}

std::string current() {
  struct utsname info {};
  if (uname(&info) != 0) return "x86_64";
  return fromMachineName(info.machine);
}

}  // namespace HardwareArchitecture
