#pragma once
// Runs a program by path with an argument vector (no shell, no PATH search), draining its standard output
// and standard error while it runs.
//
// Bounds: each stream keeps at most `maximumKeptBytes` (the tail, which is what messages show; the pipes
// are still drained to the end so the program never blocks), and a program still running after its time
// limit is killed. Texts name the program by its macOS path, never the one mapped under a system root.
#include <chrono>
#include <cstddef>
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

  // Enough for a verbose installer log; the tools' own answers are a few kilobytes.
  static constexpr std::size_t maximumKeptBytes = 4 * 1024 * 1024;
  // An installer run or an administrator prompt may take minutes; this bound only catches a hung tool.
  static constexpr std::chrono::milliseconds defaultTimeLimit = std::chrono::minutes(30);
  // Once the program has exited, how long output still held open by a program it started is read.
  static constexpr std::chrono::milliseconds lingeringOutputLimit = std::chrono::seconds(1);

  ShellRunner() = default;
  virtual ~ShellRunner() = default;

  // Throws SetupError shellLaunchFailed ("Failed to launch <path>: <reason>") when it cannot be started.
  // A non-zero status is returned, not thrown. Past `timeLimit` the program is killed (status 9) and a line
  // saying so ends its standard error.
  virtual Result run(const std::string& executable, const std::vector<std::string>& arguments,
                     std::chrono::milliseconds timeLimit = defaultTimeLimit) const;

  // As run(), with standard error sent into the same pipe as standard output (the shell's "2>&1"), so the
  // two stay interleaved in `standardOutput`; `standardError` is empty.
  virtual Result runCombined(const std::string& executable, const std::vector<std::string>& arguments,
                             std::chrono::milliseconds timeLimit = defaultTimeLimit) const;
};
