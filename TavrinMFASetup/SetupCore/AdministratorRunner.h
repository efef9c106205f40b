#pragma once
// Runs one command with administrator rights: directly when the process is already root, otherwise through
// pkexec, which asks for an administrator's credentials. The command is an argument vector; no shell ever
// sees it, so no value in it can change what runs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ShellRunner.h"

struct AdministratorCommandResult {
  // Set when the command ran and exited with status 0.
  bool succeeded = false;
  std::string output;  // standard output (with standard error when combined)
  // On failure: -128 when the administrator dismissed the prompt, else the exit status.
  std::int32_t errorNumber = 0;
  std::string errorMessage;
};

class AdministratorCommandRunner {
 public:
  static constexpr std::int32_t userCanceledNumber = -128;

  virtual ~AdministratorCommandRunner() = default;
  // `prompt` is the text the caller wants shown with the credentials request (pkexec shows its own policy
  // message; the text is kept for runners that can show it). Throws SetupError shellLaunchFailed when the
  // command cannot be started at all.
  virtual AdministratorCommandResult run(const std::vector<std::string>& command, const std::optional<std::string>& prompt,
                                         bool combineStandardError) = 0;
};

class SystemAdministratorCommandRunner : public AdministratorCommandRunner {
 public:
  struct Options {
    std::optional<bool> runDirectly;  // default: the effective user is root
    std::string pkexecPath;           // default: "/usr/bin/pkexec"
    std::shared_ptr<const ShellRunner> shellRunner;
  };

  SystemAdministratorCommandRunner();
  explicit SystemAdministratorCommandRunner(Options options);

  AdministratorCommandResult run(const std::vector<std::string>& command, const std::optional<std::string>& prompt,
                                 bool combineStandardError) override;

 private:
  Options options_;
};
