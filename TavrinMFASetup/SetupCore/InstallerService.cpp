#include "InstallerService.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "EmbeddedPluginManifest.h"
#include "InstallerContract.h"
#include "SetupLog.h"
#include "tavrin/platform/Dispatch.h"
#include "tavrin/platform/Strings.h"

namespace {

// Reached only when the constructor gets no runner, so the environment is read once per service. A
// value such as "true" or "01" still selects the administrator prompt.
std::shared_ptr<PrivilegedInstallerRunning> defaultRunner() {
  const char* v = std::getenv(InstallerService::unprivilegedInstallerEnvironmentKey);
  if (v && std::strcmp(v, "1") == 0) return std::make_shared<UnprivilegedInstallerRunner>();
  return std::make_shared<AdminPromptInstallerRunner>();
}

EmbeddedPluginManifest loadManifest(const tavrin::platform::Bundle& bundle) {
  try {
    return EmbeddedPluginManifest::load(bundle);
  } catch (const SetupError& e) {
    SetupLog::error("embedded manifest load failed: " + e.description());
    throw;
  } catch (const std::exception& e) {
    SetupLog::error(std::string("embedded manifest load failed: ") + e.what());
    throw SetupError::manifestReadFailed(e.what());
  }
}

}  // namespace

InstallerService::InstallerService(tavrin::platform::Bundle bundle, BootstrapPayloadWriter payloadWriter,
                                   std::shared_ptr<PrivilegedInstallerRunning> privilegedRunner)
    : bundle_(std::move(bundle)),
      payloadWriter_(std::move(payloadWriter)),
      privilegedRunner_(privilegedRunner ? std::move(privilegedRunner) : defaultRunner()) {}

InstallResult InstallerService::install(const BootstrapPayload& payload, const Progress& progress) {
  SetupLog::info("installer service start");

  const EmbeddedPluginManifest manifest = loadManifest(bundle_);
  // The contract must match exactly: with version 1 here, a manifest saying 0 or 2 is refused.
  if (manifest.installerContractVersion != InstallerContract::version) {
    SetupLog::error("unsupported installer contract embedded=" + std::to_string(manifest.installerContractVersion) +
                    " supported=" + std::to_string(InstallerContract::version));
    throw SetupError::unsupportedInstallerContract(manifest.installerContractVersion);
  }
  const std::string architecture = HardwareArchitecture::current();
  // A manifest without a target passes on either processor; one naming "arm64" is refused where
  // current() gives "x86_64".
  if (manifest.targetArchitecture && *manifest.targetArchitecture != architecture) {
    SetupLog::error("unsupported hardware architecture embedded=" + *manifest.targetArchitecture +
                    " actual=" + architecture);
    throw SetupError::unsupportedHardwareArchitecture(*manifest.targetArchitecture, architecture);
  }
  SetupLog::info("embedded manifest loaded pluginVersion=" + manifest.pluginVersion +
                 " displayVersion=" + manifest.pluginDisplayVersion.value_or("<none>") +
                 " releaseChannel=" + manifest.releaseChannel.value_or("<none>") +
                 " contract=" + std::to_string(InstallerContract::version));

  // From here on the file holds the settings on disk, so any new exit added below must call remove
  // as well.
  const std::string payloadPath = payloadWriter_.write(payload);

  const std::string packageName = manifest.packageName.value_or(InstallerContract::packageName);
  // The lookup wants name and extension apart: "TavrinMFA.pkg" is asked for as "TavrinMFA" with
  // type "pkg". If that finds nothing, the full name is tried with an empty extension.
  auto packagePath = bundle_.pathForResource(tavrin::platform::replaceAll(packageName, ".pkg", ""), "pkg");
  if (!packagePath) packagePath = bundle_.pathForResource(packageName, "");
  if (!packagePath) {
    SetupLog::error("embedded installer package missing name=" + packageName);
    payloadWriter_.remove(payloadPath);
    throw SetupError::missingEmbeddedPackage(packageName);
  }
  const std::string packageFileName = std::filesystem::path(*packagePath).filename().string();

  // The callback belongs to the caller and may throw; the payload is removed before its exception
  // goes on.
  try {
    if (progress) progress(install_progress::runningPackage{packageFileName});
  } catch (...) {
    payloadWriter_.remove(payloadPath);
    throw;
  }
  DebugLog::log(DebugLogLevel::info, "running installer");
  DebugLog::log(DebugLogLevel::debug, [&] { return "installer pkg url: " + *packagePath; });
  SetupLog::info("installer package start name=" + packageFileName);

  PrivilegedRunResult run;
  try {
    run = privilegedRunner_->runInstaller(*packagePath);
  } catch (...) {
    payloadWriter_.remove(payloadPath);
    throw;
  }

  // What the package's scripts do with the setup log from here on is theirs; nothing more goes to the file.
  SetupLog::suspendTemporaryFileLogging();
  DebugLog::log(DebugLogLevel::debug, [&] { return "installer exit: " + std::to_string(run.exitCode); });
  DebugLog::log(DebugLogLevel::trace, [&] { return "installer output:\n" + run.output; });
  SetupLog::info("installer package exit code=" + std::to_string(run.exitCode));

  // Exit code 0 is the sole success. The administrator runner has already thrown on failure, so a
  // nonzero code comes from a runner that returns it, such as the direct one.
  if (run.exitCode == 0) {
    try {
      if (progress) progress(install_progress::packageCompleted{});
    } catch (...) {
      payloadWriter_.remove(payloadPath);
      throw;
    }
    SetupLog::info("installer service complete payload=" + payloadPath);
    // The result keeps the payload's path, but the file is gone by the time the caller sees it.
    InstallResult result{0, run.output, payloadPath};
    payloadWriter_.remove(payloadPath);
    return result;
  }
  SetupLog::error("installer package failed code=" + std::to_string(run.exitCode) + " output=" + run.output);
  payloadWriter_.remove(payloadPath);
  throw SetupError::installerFailed(run.exitCode, run.output);
}

void InstallerService::installAsync(const BootstrapPayload& payload, Progress progress, Completion completion) {
  // The task owns a copy of the service, so it does not depend on the caller keeping this one alive.
  tavrin::dispatch::globalQueue().async(
      [service = *this, payload, progress = std::move(progress), completion = std::move(completion)]() mutable {
        // install may throw, and nothing may escape the queued task, so the exception is caught
        // and handed to the completion as its second argument.
        std::optional<InstallResult> result;
        std::exception_ptr error;
        try {
          result = service.install(payload, progress);
        } catch (...) {
          error = std::current_exception();
        }
        if (completion) completion(std::move(result), error);
      });
}
