#pragma once
// The headless mode of the setup application: mode decision, argument parsing, help and version texts,
// and the install run. Nothing here touches GTK.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CLIError.h"
#include "CLIOptions.h"
#include "TavrinMFASetup/SetupCore/EmbeddedPluginManifest.h"
#include "TavrinMFASetup/SetupCore/SetupPreferences.h"

class ApplicationChecking;

class CLIRunner {
 public:
  CLIRunner() = delete;

  static const std::set<std::string> shortTriggers;
  struct ClosedRange {
    std::int64_t lowerBound;
    std::int64_t upperBound;
    constexpr bool contains(std::int64_t value) const { return value >= lowerBound && value <= upperBound; }
  };
  static constexpr ClosedRange requestTimeoutRangeMs{1, 300000};
  static const std::string helpText;

  static constexpr const char* sensitiveDataLoggingDowngradedNotice =
      "Note: sensitive data logging was set to false because it requires --log-level trace.";
  static constexpr const char* configurationProfileConnectionWarning =
      "Warning: the configuration profile on this Mac contains Tavrin connection settings (API Server, System "
      "Token or Secret Key). Every local user can read them, and Tavrin MFA uses them instead of the values "
      "given here. Remove them from the profile.";

  // True when the arguments (program name excluded) select the command-line mode.
  static bool shouldRun(const std::vector<std::string>& args);

  // Every argument is decoded as UTF-8 first (invalid bytes become U+FFFD). Throws CLIError (invalidUsage,
  // or valueReadFailed from a secret's value source).
  static CLIOptions parse(const std::vector<std::string>& args);

  // A credential is a few hundred bytes at most; a value source past this bound is refused unread.
  static constexpr std::size_t maximumValueSourceBytes = 1024 * 1024;

  // "-" reads standard input, "@PATH" reads a file (both decoded and trimmed); anything else is returned as
  // given. Throws CLIError::valueReadFailed for an empty, unreadable or too large source.
  static std::string resolveValue(const std::string& raw);

  static std::string versionLine(const std::optional<std::string>& setupVersion,
                                 const std::optional<EmbeddedPluginManifest>& manifest);

  struct SensitiveDataLogging {
    bool enabled = false;
    bool downgraded = false;
    bool operator==(const SensitiveDataLogging&) const = default;
  };
  static SensitiveDataLogging effectiveSensitiveDataLogging(const CLIOptions& options);

  static std::vector<std::string> configurationProfileNotices(const std::optional<ManagedPreferences>& managed);

  // Throws CLIError::missingArgument naming the first absent required flag.
  static SetupInput requiredInput(const CLIOptions& options);

  // Runs the check on the global queue and waits at most waitTimeoutSeconds for it; throws
  // CLIError::applicationCheckFailed on a failure or when the wait runs out.
  static void checkApplication(const SetupInput& input, std::shared_ptr<ApplicationChecking> checker,
                               const std::string& appVersion, const std::map<std::string, std::string>& params,
                               double waitTimeoutSeconds);

  // Test seam: makes the checker the run uses from the request timeout (seconds). Empty: the real service.
  using ApplicationCheckerFactory = std::function<std::shared_ptr<ApplicationChecking>(double)>;
  static void setApplicationCheckerFactory(ApplicationCheckerFactory factory);

  // Parses and runs; terminates the process with status 0 or 1.
  [[noreturn]] static void run(const std::vector<std::string>& args);

 private:
  static void execute(const CLIOptions& options);
};

// Entry for the program: the arguments without the program name.
[[noreturn]] void runCommandLineAndExit(std::vector<std::string> args);
