#pragma once
// The two ways of running /usr/sbin/installer on the embedded package: directly with the process's own
// rights (the command line, already root) or with administrator rights asked for (the window).
#include <memory>
#include <string>

#include "AdministratorRunner.h"
#include "SetupError.h"
#include "ShellRunner.h"

class PrivilegedInstallerRunning {
 public:
  virtual ~PrivilegedInstallerRunning() = default;
  // `packagePath` is a real path. May throw.
  virtual PrivilegedRunResult runInstaller(const std::string& packagePath) = 0;
};

class UnprivilegedInstallerRunner : public PrivilegedInstallerRunning {
 public:
  explicit UnprivilegedInstallerRunner(std::shared_ptr<const ShellRunner> shellRunner = std::make_shared<ShellRunner>())
      : shellRunner_(std::move(shellRunner)) {}
  // "-pkg <path> -target /"; output is standard output followed by standard error.
  PrivilegedRunResult runInstaller(const std::string& packagePath) override;

 private:
  std::shared_ptr<const ShellRunner> shellRunner_;
};

class AdminPromptInstallerRunner : public PrivilegedInstallerRunning {
 public:
  explicit AdminPromptInstallerRunner(std::shared_ptr<AdministratorCommandRunner> runner = nullptr);
  // "-verboseR -dumplog -pkg <path> -target /" with standard error combined. A dismissed prompt throws
  // installerFailed -128; any other failure throws installerFailed with its number (and stops the setup
  // log's file writing, since the tool may have run).
  PrivilegedRunResult runInstaller(const std::string& packagePath) override;

 private:
  std::shared_ptr<AdministratorCommandRunner> runner_;
};
