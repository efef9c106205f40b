#pragma once
// Runs a program by path with an argument vector (no shell, no PATH search), draining its standard output
// and standard error while it runs.
#include <cstdint>
#include <string>
#include <vector>

class ShellRunner {
 public:
  struct Result {
    std::int32_t status = 0;  // exit status, or the signal number when a signal ended it
    std::string standardOutput;  // UTF-8, invalid bytes as U+FFFD
    std::string standardError;
    bool operator==(const Result&) const = default;
  };

  ShellRunner() = default;
  virtual ~ShellRunner() = default;

  // Throws SetupError shellLaunchFailed ("Failed to launch <path>: <reason>") when it cannot be started.
  // A non-zero status is returned, not thrown.
  virtual Result run(const std::string& executable, const std::vector<std::string>& arguments) const;

  // As run(), with standard error sent into the same pipe as standard output (the shell's "2>&1"), so the
  // two stay interleaved in `standardOutput`; `standardError` is empty.
  virtual Result runCombined(const std::string& executable, const std::vector<std::string>& arguments) const;
};
