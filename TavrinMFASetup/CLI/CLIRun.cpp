// The install run of the command line: root check, required values, validation, the bounded application
// check, preflight scan, payload and the installer run directly (the process is already root).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>

#include "CLIRunner.h"
#include "TavrinMFASetup/SetupCore/ApplicationCheck.h"
#include "TavrinMFASetup/SetupCore/BootstrapPayload.h"
#include "TavrinMFASetup/SetupCore/BootstrapPayloadWriter.h"
#include "TavrinMFASetup/SetupCore/CredentialValidator.h"
#include "TavrinMFASetup/SetupCore/InstallerContract.h"
#include "TavrinMFASetup/SetupCore/InstallerRunner.h"
#include "TavrinMFASetup/SetupCore/InstallerService.h"
#include "TavrinMFASetup/SetupCore/PreflightService.h"
#include "TavrinMFASetup/SetupCore/SetupError.h"
#include "TavrinMFASetup/SetupCore/SetupLog.h"
#include "TavrinMFASetup/SetupCore/ShellRunner.h"
#include "tavrin/platform/Bundle.h"
#include "tavrin/platform/Dispatch.h"
#include "tavrin/platform/Plist.h"
#include "tavrin/platform/Strings.h"

namespace {

using tavrin::platform::trimWhitespaceAndNewlines;

std::string word(bool value) { return value ? "true" : "false"; }

// A string value as the platform's debug form writes it: quoted, with backslashes, both quote marks and
// control characters escaped, so a server's text cannot break the log line.
std::string quoted(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "\"";
  // Unsigned matters: as a signed char, a byte from 0x80 up would be negative, pass the c < 0x20
  // test and index hex out of range.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Optional values in the option lines read as the platform prints them: Optional(5000), Optional("x"), nil.
std::string described(const std::optional<bool>& value) { return value ? "Optional(" + word(*value) + ")" : "nil"; }
std::string described(const std::optional<std::int64_t>& value) {
  return value ? "Optional(" + std::to_string(*value) + ")" : "nil";
}
// Quoting keeps a path that contains a newline on one log line.
std::string described(const std::optional<std::string>& value) {
  return value ? "Optional(" + quoted(*value) + ")" : "nil";
}

// Lets std::visit choose a lambda by type; an error case without one is a compile error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The error's case name, with its value in parentheses (a string inside double quotes).
std::string reason(const ApplicationCheckError& error) {
  using E = ApplicationCheckError;
  // All lambdas must return the same type, hence the explicit std::string around the bare names.
  return std::visit(Overloaded{
                        [](const E::unexpectedHTTPStatus& e) {
                          return "unexpectedHTTPStatus(" + std::to_string(e.status) + ")";
                        },
                        [](const E::apiError& e) { return "apiError(" + quoted(e.message) + ")"; },
                        [](const E::invalidAPIURL&) { return std::string("invalidAPIURL"); },
                        [](const E::requestEncodingFailed&) { return std::string("requestEncodingFailed"); },
                        [](const E::connectionFailed&) { return std::string("connectionFailed"); },
                        [](const E::timedOut&) { return std::string("timedOut"); },
                        [](const E::invalidResponse&) { return std::string("invalidResponse"); },
                        [](const E::invalidResponseSignature&) { return std::string("invalidResponseSignature"); },
                        [](const E::invalidSystemToken&) { return std::string("invalidSystemToken"); },
                        [](const E::invalidSecretKey&) { return std::string("invalidSecretKey"); },
                        [](const E::unsupportedVersion&) { return std::string("unsupportedVersion"); },
                    },
                    error.value);
}

// Writes by length, so text after an embedded NUL is printed too. The flush makes progress lines
// appear at once even when the output is a pipe.
void printLine(std::FILE* stream, const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// Ends the process without running static destructors: a timed-out check may still be running.
[[noreturn]] void finish(int status) {
  // _exit does not flush stdio, so anything still buffered would be lost without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}


std::optional<EmbeddedPluginManifest> embeddedManifest() {
  try {
    return EmbeddedPluginManifest::load(tavrin::platform::Bundle::main());
  } catch (...) {
    return std::nullopt;
  }
}

// A local static, so it exists on first use, even during another file's static initialisation.
std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}

// Empty until a factory is set. The caller must hold factoryMutex() for as long as it uses the
// reference.
CLIRunner::ApplicationCheckerFactory& checkerFactory() {
  static CLIRunner::ApplicationCheckerFactory factory;
  return factory;
}

// The factory runs with the lock held, so it must not call setApplicationCheckerFactory(): the
// mutex is not recursive.
std::shared_ptr<ApplicationChecking> makeChecker(double timeoutSeconds) {
  std::lock_guard lock(factoryMutex());
  if (checkerFactory()) return checkerFactory()(timeoutSeconds);
  return std::make_shared<ApplicationCheckService>(nullptr, timeoutSeconds);
}

}  // namespace

// Passing an empty factory brings back the default ApplicationCheckService.
void CLIRunner::setApplicationCheckerFactory(ApplicationCheckerFactory factory) {
  std::lock_guard lock(factoryMutex());
  checkerFactory() = std::move(factory);
}

// Turns the asynchronous check into a blocking call: the work runs on the global queue while this
// thread waits on a semaphore. It returns normally on success and throws applicationCheckFailed
// for a reported error, a checker that throws, or a wait that runs out.
void CLIRunner::checkApplication(const SetupInput& input, std::shared_ptr<ApplicationChecking> checker,
                                 const std::string& appVersion, const std::map<std::string, std::string>& params,
                                 double waitTimeoutSeconds) {
  // Shared with the task, which may outlive this wait; read only after the task has signalled.
  struct Outcome {
    std::optional<ApplicationCheckError> error;
  };
  // Both objects are owned jointly with the task, so a late answer after a timeout still has
  // somewhere to go.
  auto outcome = std::make_shared<Outcome>();
  auto done = std::make_shared<tavrin::dispatch::Semaphore>(0);
  // Everything is captured by copy; references to input or params would dangle once a timeout has
  // thrown out of this function.
  tavrin::dispatch::globalQueue().async([checker, input, appVersion, params, outcome, done] {
    try {
      checker->checkApplication(input, appVersion, params, [outcome, done](ApplicationCheckResult result) {
        // An empty result means success. It is stored before the signal, so the waiting thread
        // sees it complete.
        outcome->error = std::move(result);
        done->signal();
      });
    } catch (...) {
      // A checker that fails without answering counts as an unreachable service.
      outcome->error.emplace(ApplicationCheckError::connectionFailed{});
      done->signal();
    }
  });

  // A negative timeout counts as zero.
  const auto wait = std::chrono::duration_cast<tavrin::dispatch::Duration>(
      std::chrono::duration<double>(std::max(waitTimeoutSeconds, 0.0)));
  std::optional<ApplicationCheckError> error;
  // After a timeout the task may be writing outcome at this moment, so it is left alone and the
  // local error is set instead.
  if (!done->wait(wait)) {
    error.emplace(ApplicationCheckError::timedOut{});
  } else {
    error = outcome->error;
  }
  if (!error) {
    SetupLog::info("CLI application check succeeded");
    return;
  }
  // The log gets the case name with its value, the user the longer description.
  SetupLog::warning("CLI application check failed reason=" + reason(*error));
  throw CLIError::applicationCheckFailed(error->description());
}

void CLIRunner::execute(const CLIOptions& options) {
  if (::geteuid() != 0) throw CLIError::requiresRoot();
  DebugLog::setTerminalOutputEnabled(!options.quiet);

  const std::string failModeWord = rawValue(options.failMode);
  const std::string levelNumber = std::to_string(rawValue(options.logLevel));
  DebugLog::log(DebugLogLevel::info, "CLI install: start");
  SetupLog::info("CLI install start quiet=" + word(options.quiet));
  DebugLog::log(DebugLogLevel::debug, [&] {
    return "options apiURL=" + options.apiURL.value_or("<none>") + " failMode=" + failModeWord +
           " offlineAuth=" + word(options.offlineAuth) + " cleanReinstall=" + described(options.cleanReinstall) +
           " requestTimeoutMs=" + described(options.requestTimeoutMs) + " logLevel=" + levelNumber +
           " debugTavrinRequests=" + word(options.debugTavrinRequests) +
           " enableSensitiveDataLogging=" + word(options.enableSensitiveDataLogging) +
           " installerLogPath=" + described(options.installerLogPath);
  });
  SetupLog::info("CLI options parsed failMode=" + failModeWord + " offlineAuth=" + word(options.offlineAuth) +
                 " cleanReinstall=" + described(options.cleanReinstall) +
                 " requestTimeoutMs=" + described(options.requestTimeoutMs) + " logLevel=" + levelNumber +
                 " debugTavrinRequests=" + word(options.debugTavrinRequests) +
                 " enableSensitiveDataLogging=" + word(options.enableSensitiveDataLogging) +
                 " customInstallerLog=" + word(options.installerLogPath.has_value()));

  const SetupInput input = requiredInput(options);

  const CredentialValidation validation = CredentialValidator::validate(input);
  if (!validation.isValid()) {
    const auto errors = validation.errors();
    SetupLog::warning("CLI validation failed errorCount=" + std::to_string(errors.size()));
    throw CLIError::validationFailed(errors);
  }

  const double requestTimeout =
      options.requestTimeoutMs ? static_cast<double>(*options.requestTimeoutMs) / 1000.0 : 20.0;
  checkApplication(input, makeChecker(requestTimeout), ApplicationCheckContext::defaultAppVersion(),
                   ApplicationCheckContext::params(true), requestTimeout + 5.0);

  const SensitiveDataLogging sensitive = effectiveSensitiveDataLogging(options);

  const PreflightState state = PreflightService(std::make_shared<ShellRunner>()).scan();
  const RecommendedAction recommended = state.recommendedAction();
  const bool cleanReinstall = options.cleanReinstall.value_or(recommended == RecommendedAction::cleanReinstall);
  SetupLog::info("CLI preflight complete recommendedAction=" + rawValue(recommended) +
                 " cleanReinstall=" + word(cleanReinstall));

  BootstrapPayload payload;
  payload.installerContractVersion = InstallerContract::version;
  payload.apiBaseURL = trimWhitespaceAndNewlines(input.apiBaseURL);
  payload.systemToken = trimWhitespaceAndNewlines(input.systemToken);
  payload.secretKey = trimWhitespaceAndNewlines(input.secretKey);
  payload.failMode = failModeWord;
  payload.offlineAuth = options.offlineAuth;
  payload.cleanReinstall = cleanReinstall;
  payload.createdAtISO8601 = BootstrapPayload::iso8601Now();
  payload.installerLogPath = options.installerLogPath;
  payload.setupLogPath = InstallerContract::setupLogPath();
  payload.requestTimeoutMs = options.requestTimeoutMs;
  payload.logLevel = rawValue(options.logLevel);
  payload.debugTavrinRequests = options.debugTavrinRequests;
  payload.enableSensitiveDataLogging = sensitive.enabled;
  payload.preserveExisting = false;

  InstallerService service(tavrin::platform::Bundle::main(), BootstrapPayloadWriter(),
                           std::make_shared<UnprivilegedInstallerRunner>(std::make_shared<ShellRunner>()));
  const bool quiet = options.quiet;
  try {
    service.install(payload, [quiet](const InstallProgressEvent& event) {
      if (quiet) return;
      if (auto running = std::get_if<install_progress::runningPackage>(&event)) {
        printLine(stdout, "Running installer package " + running->name);
      } else {
        printLine(stdout, "Installer completed successfully.");
      }
    });
  } catch (const SetupError& e) {
    SetupLog::error("CLI install failed: " + e.description());
    throw CLIError::installFailed(e.description());
  }

  if (!quiet) printLine(stdout, "Installation finished successfully.");
  if (sensitive.downgraded) {
    printLine(stderr, sensitiveDataLoggingDowngradedNotice);
    SetupLog::warning("CLI sensitive data logging downgraded to false logLevel=" + levelNumber);
  }
  for (const auto& notice : configurationProfileNotices(state.managedPreferences)) printLine(stderr, notice);
  SetupLog::info("CLI install succeeded");
}

void CLIRunner::run(const std::vector<std::string>& args) {
  std::string message;
  try {
    const CLIOptions options = parse(args);
    if (options.showHelp) {
      printLine(stdout, helpText);
      finish(0);
    }
    if (options.showVersion) {
      printLine(stdout, versionLine(tavrin::platform::mainBundleShortVersion(), embeddedManifest()));
      finish(0);
    }
    execute(options);
    finish(0);
  } catch (const CLIError& e) {
    // The description, not what(): an installer's output may hold a NUL.
    message = e.description();
  } catch (const std::exception& e) {
    // Every error type of the setup engine describes itself through what().
    message = e.what();
  } catch (...) {
    message = "Unknown error.";
  }
  SetupLog::error("CLI failed: " + message);
  printLine(stderr, message);
  finish(1);
}

// Ends the process through run(), so code placed after a call to it is not reached.
void runCommandLineAndExit(std::vector<std::string> args) { CLIRunner::run(args); }
