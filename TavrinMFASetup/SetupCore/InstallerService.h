#pragma once
// The one operation that changes the Mac: checks that the embedded package fits this application and this
// Mac, hands the settings over in a bootstrap payload, runs the installer on the package and reports
// progress. The payload is removed on every path after it was written.
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "BootstrapPayload.h"
#include "BootstrapPayloadWriter.h"
#include "InstallerRunner.h"
#include "SetupError.h"
#include "tavrin/platform/Bundle.h"

class InstallerService {
 public:
  static constexpr const char* unprivilegedInstallerEnvironmentKey = "TAVRINMFASETUP_USE_UNPRIVILEGED_INSTALLER";

  // Without a runner: the direct runner when TAVRINMFASETUP_USE_UNPRIVILEGED_INSTALLER is exactly "1",
  // else the administrator-prompt runner.
  explicit InstallerService(tavrin::platform::Bundle bundle = tavrin::platform::Bundle::main(),
                            BootstrapPayloadWriter payloadWriter = BootstrapPayloadWriter(),
                            std::shared_ptr<PrivilegedInstallerRunning> privilegedRunner = nullptr);

  const tavrin::platform::Bundle& bundle() const { return bundle_; }
  const BootstrapPayloadWriter& payloadWriter() const { return payloadWriter_; }
  const std::shared_ptr<PrivilegedInstallerRunning>& privilegedRunner() const { return privilegedRunner_; }

  using Progress = std::function<void(const InstallProgressEvent&)>;
  // Synchronous; progress is called on the calling thread. Throws SetupError (or the runner's error).
  InstallResult install(const BootstrapPayload& payload, const Progress& progress);

  // install() on the global queue; progress and the completion (exactly one argument set) arrive there.
  using Completion = std::function<void(std::optional<InstallResult>, std::exception_ptr)>;
  void installAsync(const BootstrapPayload& payload, Progress progress, Completion completion);

 private:
  tavrin::platform::Bundle bundle_;
  BootstrapPayloadWriter payloadWriter_;
  std::shared_ptr<PrivilegedInstallerRunning> privilegedRunner_;
};
