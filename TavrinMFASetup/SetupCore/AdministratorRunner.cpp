#include "AdministratorRunner.h"

#include <unistd.h>

#include "SetupError.h"
#include "tavrin/platform/Strings.h"

namespace {
// pkexec's status when the administrator dismissed the authentication dialog.
constexpr int kPkexecDismissed = 126;
}  // namespace

SystemAdministratorCommandRunner::SystemAdministratorCommandRunner() : SystemAdministratorCommandRunner(Options{}) {}

SystemAdministratorCommandRunner::SystemAdministratorCommandRunner(Options options) : options_(std::move(options)) {
  // pkexec is this platform's own tool, not a macOS path, so the system root does not move it.
  if (options_.pkexecPath.empty()) options_.pkexecPath = "/usr/bin/pkexec";
  if (!options_.shellRunner) options_.shellRunner = std::make_shared<ShellRunner>();
}

AdministratorCommandResult SystemAdministratorCommandRunner::run(const std::vector<std::string>& command,
                                                                 const std::optional<std::string>& /*prompt*/,
                                                                 bool combineStandardError) {
  if (command.empty()) throw SetupError::shellLaunchFailed("Failed to launch an empty administrator command");
  const bool direct = options_.runDirectly.value_or(::geteuid() == 0);

  std::string executable = command.front();
  std::vector<std::string> arguments(command.begin() + 1, command.end());
  if (!direct) {
    arguments.insert(arguments.begin(), executable);
    executable = options_.pkexecPath;
  }
  const auto r = combineStandardError ? options_.shellRunner->runCombined(executable, arguments)
                                      : options_.shellRunner->run(executable, arguments);

  AdministratorCommandResult result;
  result.output = r.standardOutput;
  if (r.status == 0) {
    result.succeeded = true;
    return result;
  }
  if (!direct && r.status == kPkexecDismissed) {
    result.errorNumber = AdministratorCommandRunner::userCanceledNumber;
    result.errorMessage = "User canceled.";
    return result;
  }
  result.errorNumber = r.status;
  // Like a failed "do shell script": the message is what the command said on standard error, or all of
  // its output when the two were combined.
  std::string message = tavrin::platform::trimWhitespaceAndNewlines(combineStandardError ? r.standardOutput : r.standardError);
  result.errorMessage = message.empty() ? "The command exited with status " + std::to_string(r.status) + "." : message;
  return result;
}
