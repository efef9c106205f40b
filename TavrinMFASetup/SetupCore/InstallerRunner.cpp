/*
 * Runs the system installer on one package in two ways that report failure differently. The direct
 * runner returns whatever exit status the tool gave, while the administrator runner returns only
 * on success and throws installerFailed otherwise. A caller therefore has to handle both a nonzero
 * exit code and an exception.
 */
#include "InstallerRunner.h"

#include <filesystem>

#include "SetupLog.h"
#include "tavrin/platform/SystemRoot.h"

namespace {
std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }
}  // namespace

PrivilegedRunResult UnprivilegedInstallerRunner::runInstaller(const std::string& packagePath) {
  SetupLog::info("running installer directly package=" + fileName(packagePath));
  // Only the tool's path is mapped; the package path is already a real path.
  const auto r = shellRunner_->run(tavrin::platform::systemPath("/usr/sbin/installer"),
                                   {"-pkg", packagePath, "-target", "/"});
  return PrivilegedRunResult{r.status, r.standardOutput + r.standardError};
}

AdminPromptInstallerRunner::AdminPromptInstallerRunner(std::shared_ptr<AdministratorCommandRunner> runner)
    : runner_(runner ? std::move(runner) : std::make_shared<SystemAdministratorCommandRunner>()) {}

PrivilegedRunResult AdminPromptInstallerRunner::runInstaller(const std::string& packagePath) {
  SetupLog::info("running installer with administrator authorization package=" + fileName(packagePath));
  // An argument vector, not a shell command: the package path reaches the tool exactly as it is.
  const std::vector<std::string> command{tavrin::platform::systemPath("/usr/sbin/installer"),
                                         "-verboseR", "-dumplog", "-pkg", packagePath, "-target", "/"};
  // No prompt text is passed, and the last argument merges standard error into the output.
  const auto r = runner_->run(command, std::nullopt, true);
  if (r.succeeded) return PrivilegedRunResult{0, r.output};
  // A dismissed prompt means the tool never ran, so file logging stays on for this case alone.
  if (r.errorNumber == AdministratorCommandRunner::userCanceledNumber) {
    SetupLog::error("administrator installer authorization canceled");
    throw SetupError::installerFailed(r.errorNumber, r.errorMessage);
  }
  SetupLog::suspendTemporaryFileLogging();
  throw SetupError::installerFailed(r.errorNumber, r.errorMessage);
}
