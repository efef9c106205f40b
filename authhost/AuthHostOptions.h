#pragma once
// Command line of the stand-in authorization host.
#include <optional>
#include <string>
#include <vector>

namespace tavrin::authhost {

enum class InvokeThread { main, other };

// How a context or hint value is handed to the plug-in: with its terminating NUL counted in the length (as
// the login host passes C strings), or as the bare bytes.
enum class ValueFormat { cString, bytes };

struct Options {
  std::string bundle;  // real path; defaults to the installed bundle under the system root
  std::optional<std::string> contextUsername;
  std::optional<std::string> hintUsername;
  std::optional<int> contextStatus;  // status of GetContextValue; default 0 with a value, else -60008
  std::optional<int> hintStatus;
  int setResultStatus = 0;
  bool hintCallback = true;
  ValueFormat valueFormat = ValueFormat::cString;
  std::string mechanism = "TavrinMFA:authenticate";
  InvokeThread invokeThread = InvokeThread::main;
  std::optional<long> deactivateAfterMs;
  std::optional<long> destroyAfterMs;
  // The two delays above count from the first SIGUSR2 of the attempt instead of from the invoke, so a test
  // can time them from an event it saw (a request reaching its server) rather than from a guess. Not
  // SIGUSR1: the web engine takes that one for suspending its threads.
  bool delaysFromSignal = false;
  double timeoutSeconds = 60;  // per attempt
  // Attempts run one after another in this process, each with a mechanism of its own (for leak checks).
  std::optional<int> repeat;
  // Press the plug-in's button named "Close" as soon as it is shown (drives the close path without a pointer).
  bool pressCloseButton = false;
  bool help = false;
};

// Parses argv[1..]; on failure returns nullopt and sets *error to a one-line message.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string* error);

std::string usageText();

inline constexpr const char* kDefaultBundleMacPath = "/Library/Security/SecurityAgentPlugins/TavrinMFA.bundle";

// Exit statuses.
inline constexpr int kExitAllow = 0;
inline constexpr int kExitDeny = 1;
inline constexpr int kExitUndefined = 2;
inline constexpr int kExitNothingPublished = 3;
inline constexpr int kExitUserCanceled = 4;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitBundleNotLoadable = 65;
inline constexpr int kExitNoEntryPoint = 66;
inline constexpr int kExitPluginCreateFailed = 67;
inline constexpr int kExitMechanismCreateFailed = 68;
inline constexpr int kExitInvokeFailed = 69;

}  // namespace tavrin::authhost
