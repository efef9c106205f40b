/*
 * Turns the setup program's argument list into checked options for a headless run and builds the
 * texts that go with them. shouldRun picks the mode from the raw arguments. parse then decodes
 * them, walks them from left to right and sends the two credentials through resolveValue, which
 * may read standard input or a file. requiredInput comes after parse and reduces the options to
 * the values an installation needs. Bad options are reported by throwing CLIError, so printing and
 * the exit status are left to the caller.
 */
#include "CLIRunner.h"

#include <fcntl.h>
#include <unistd.h>
#include <unicode/ustring.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "tavrin/platform/Strings.h"

namespace {

using tavrin::platform::trimWhitespaceAndNewlines;

// Replaces every ill-formed UTF-8 sequence with U+FFFD, as the platform's lossy decoding does.
std::string decodeLossy(const std::string& bytes) {
  // Goes from UTF-8 to UTF-16 and back, because ICU substitutes on the first leg. Each leg runs
  // twice, once without a buffer to learn the length and once to write. The byte FF, for example,
  // becomes one UTF-16 unit and returns as the three bytes EF BF BD. An ICU failure gives an empty
  // string.
  if (bytes.empty()) return bytes;
  // ICU counts in 32 bits, and the UTF-8 result may be three times the input's length.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3))
    throw std::length_error("value too long to decode");
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8WithSub(nullptr, 0, &units, bytes.data(), static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr,
                       &status);
  // The overflow error is the expected outcome of a call without a buffer, and units is set all
  // the same.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  std::u16string utf16(static_cast<std::size_t>(units), u'\0');
  // ICU functions return at once when status already holds a failure, so the overflow must be
  // cleared before the next call.
  status = U_ZERO_ERROR;
  // The buffer has exactly the counted size. ICU reports the missing terminator as a warning,
  // which U_FAILURE does not count.
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(utf16.data()), units, nullptr, bytes.data(),
                       static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  int32_t length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &length, reinterpret_cast<const UChar*>(utf16.data()), units, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, nullptr, reinterpret_cast<const UChar*>(utf16.data()), units, &status);
  if (U_FAILURE(status)) return {};
  return out;
}

// tooLarge is kept apart from failed because errno says nothing about it.
enum class ReadOutcome { complete, tooLarge, failed };

// Reads a descriptor to its end, or until it has given more than `limit` bytes; failed sets errno.
ReadOutcome readAll(int fd, std::string& out, std::size_t limit) {
  // Appends to what out already holds and compares the total with the limit. The check follows the
  // append, so out can pass the limit by up to one buffer. With a limit of 1048576, exactly that
  // many bytes are accepted and one more gives tooLarge, which also stops a source that never
  // ends.
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      if (out.size() > limit) return ReadOutcome::tooLarge;
    } else if (n == 0) {
      return ReadOutcome::complete;
    } else if (errno != EINTR) {
      // EINTR falls through and repeats the read, since a signal is not the end of the input.
      // Nothing runs between the failed read and this return, so errno still describes it.
      return ReadOutcome::failed;
    }
  }
}

// strerror may reuse its buffer in a later call, so the text is copied at once.
std::string readErrorDescription(int error) { return std::strerror(error); }

// Being noreturn lets parse dereference an optional right after a failed check, without an else
// branch.
[[noreturn]] void usage(std::string message) { throw CLIError::invalidUsage(std::move(message)); }

}  // namespace

// A short flag added to parse needs an entry here too, or it cannot select the command-line mode
// on its own.
const std::set<std::string> CLIRunner::shortTriggers = {"-h", "-q"};

// The base URL macros are joined to their neighbours at compile time, so they must expand to
// string literals. Limits and accepted words are plain text here, so a change to
// requestTimeoutRangeMs or to an option in parse has to be repeated.
const std::string CLIRunner::helpText =
    "Tavrin MFA Installer\n"
    "\n"
    "Started without arguments, TavrinMFASetup launches the graphical installer.\n"
    "\n"
    "CLI / headless mode: pass any of the flags below to run non-interactively.\n"
    "Must be invoked as root (use sudo) \u2014 the installer pkg requires elevated privileges.\n"
    "\n"
    "Typical invocation:\n"
    "  sudo /Applications/TavrinMFA-Setup.app/Contents/MacOS/TavrinMFASetup \\\n"
    "      --api-url " TAVRIN_PRODUCTION_API_BASE_URL " \\\n"
    "      --system-token SYSTEM_TOKEN \\\n"
    "      --secret-key SECRET_KEY\n"
    "\n"
    "Required:\n"
    "  --api-url URL              Tavrin MFA API base URL: " TAVRIN_PRODUCTION_API_BASE_URL "\n"
    "                             (" TAVRIN_STAGING_API_BASE_URL " for staging).\n"
    "  --system-token VALUE       Tenant system token. See \"Value sources\" below.\n"
    "  --secret-key VALUE         Tenant secret key. See \"Value sources\" below.\n"
    "\n"
    "Optional:\n"
    "  --fail-mode bypass|deny    Behaviour when Tavrin MFA verification fails (default: bypass).\n"
    "  --offline-auth 0|1         Allow (1, default) or deny (0) login when the Tavrin MFA server is unreachable.\n"
    "  --clean-reinstall          Force clean reinstall (wipe existing standard preferences first).\n"
    "  --no-clean-reinstall       Skip the clean reinstall an existing install gets by default:\n"
    "                             keep the preferences file and remembered devices. Values\n"
    "                             from these flags are still written; omitted options get\n"
    "                             their defaults, except that an existing requestTimeoutMs\n"
    "                             is kept.\n"
    "  --log PATH                 Path the installer scripts append progress and errors to.\n"
    "                             Default: /private/tmp/tavrinmfa-bootstrap-install.log\n"
    "  --request-timeout MS       Request timeout in milliseconds (integer 1-300000).\n"
    "                             Persisted in com.tavrin.macos.mfa preferences;\n"
    "                             default seeded by postinstall is 20000.\n"
    "  --log-level LEVEL          Connector log level: normal (1), debug (2), or trace (3).\n"
    "                             Default: normal.\n"
    "                             Persisted in com.tavrin.macos.mfa preferences.\n"
    "                             Wrapper stderr diagnostics can be overridden\n"
    "                             per-run with TAVRINMFASETUP_LOG_LEVEL=N.\n"
    "  --debug-tavrin-requests    Persist debugTavrinRequests=YES (default NO).\n"
    "                             Raw request/response body logging is separate\n"
    "                             from the general logging level.\n"
    "  --enable-sensitive-data-logging\n"
    "                             Allow unredacted sensitive values. Takes effect only\n"
    "                             with --log-level trace; with a lower level it is\n"
    "                             written as false and Setup reports it at the end.\n"
    "                             SecretKey is never included.\n"
    "  --quiet, -q                Suppress progress messages (errors still go to stderr).\n"
    "  --version                  Print the Setup and Connector versions and exit.\n"
    "  --help, -h                 Show this help and exit.\n"
    "\n"
    "Value sources for --system-token and --secret-key:\n"
    "  RAW            Pass the value directly:        --secret-key s3cr3t\n"
    "  -              Read one line from stdin:       --secret-key -\n"
    "  @PATH          Read value from a file:         --secret-key @/etc/tavrinmfa/secret-key\n"
    "\n"
    "Stdin / file forms are recommended over raw values to avoid leaking secrets via\n"
    "process listings (ps) or shell history.\n"
    "\n"
    "Before installing, the credentials are checked online against the Tavrin API\n"
    "(api/app/init). If the check fails, nothing is installed.\n"
    "\n"
    "Exit codes:\n"
    "  0   success\n"
    "  1   usage / validation / install error"
;

// Checks the form of an argument, not whether the flag exists, so a misspelt long flag still
// selects this mode and parse can refuse it. An empty list gives false.
bool CLIRunner::shouldRun(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg.starts_with("--") || shortTriggers.contains(arg)) return true;
  }
  return false;
}

// A literal value that is just "-" or starts with "@" has to come from a file or standard input,
// because its form is taken as a source. A raw value is returned untrimmed.
std::string CLIRunner::resolveValue(const std::string& raw) {
  if (raw == "-") {
    // Reads to the end of the input, so line breaks inside the value are kept. With a pipe, a
    // second option given as "-" finds the input used up and fails as empty.
    std::string bytes;
    // A read error ends the input like its end does; an empty result is reported either way.
    if (readAll(STDIN_FILENO, bytes, maximumValueSourceBytes) == ReadOutcome::tooLarge)
      throw CLIError::valueReadFailed("Value read from stdin is larger than 1 MiB.");
    // Trimming comes before the empty test, so input that is only a newline is reported instead of
    // becoming an empty value.
    std::string value = trimWhitespaceAndNewlines(decodeLossy(bytes));
    if (value.empty()) throw CLIError::valueReadFailed("Empty value read from stdin.");
    return value;
  }
  if (raw.starts_with("@")) {
    const std::string path = raw.substr(1);
    std::string bytes;
    // A lone "@" gives an empty path, which open refuses. O_CLOEXEC keeps the descriptor out of
    // programs this process executes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Saved before the message is built, as string operations may change errno.
      int error = errno;
      throw CLIError::valueReadFailed("Failed to read '" + path + "': " + readErrorDescription(error));
    }
    const ReadOutcome outcome = readAll(fd, bytes, maximumValueSourceBytes);
    // Saved before close, which can overwrite errno; it has a meaning only when the outcome is
    // failed.
    int error = errno;
    ::close(fd);
    // The size in the text is written by hand and must follow maximumValueSourceBytes.
    if (outcome == ReadOutcome::tooLarge) throw CLIError::valueReadFailed("File '" + path + "' is larger than 1 MiB.");
    if (outcome == ReadOutcome::failed)
      throw CLIError::valueReadFailed("Failed to read '" + path + "': " + readErrorDescription(error));
    std::string value = trimWhitespaceAndNewlines(decodeLossy(bytes));
    if (value.empty()) throw CLIError::valueReadFailed("File '" + path + "' is empty.");
    return value;
  }
  return raw;
}

// --help and --version only set a flag, so the arguments after them are still checked. Absent
// required options are left to requiredInput, which lets those two flags stand alone. When a
// single-value option is repeated, the last one wins.
CLIOptions CLIRunner::parse(const std::vector<std::string>& rawArgs) {
  // Arguments are decoded like standard input and files, so no invalid byte reaches a text or the payload.
  std::vector<std::string> args;
  args.reserve(rawArgs.size());
  // args must not change after this loop, because arg and the option values below are references
  // into it.
  for (const auto& raw : rawArgs) args.push_back(decodeLossy(raw));
  CLIOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Moves i onto the value, so the loop's own step then passes over it: for {"--log", "/tmp/a"},
    // i goes from 0 to 1 here and to 2 in the loop. The next argument is taken whatever it looks
    // like, which is what allows "-" as a value.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) usage(arg + " requires a value");
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      options.showHelp = true;
    } else if (arg == "--version") {
      options.showVersion = true;
    } else if (arg == "--quiet" || arg == "-q") {
      options.quiet = true;
    } else if (arg == "--api-url") {
      options.apiURL = value();
    } else if (arg == "--system-token") {
      // The source is read during parsing, so a failure here stops before later options are looked
      // at.
      options.systemToken = resolveValue(value());
    } else if (arg == "--secret-key") {
      options.secretKey = resolveValue(value());
    } else if (arg == "--fail-mode") {
      const std::string& v = value();
      auto mode = FailModeFromRawValue(v);
      if (!mode) usage("--fail-mode must be 'bypass' or 'deny' (got '" + v + "')");
      options.failMode = *mode;
    } else if (arg == "--offline-auth") {
      const std::string& v = value();
      // Surrounding whitespace is ignored for the comparison, but the error quotes the value as
      // given.
      const std::string trimmed = trimWhitespaceAndNewlines(v);
      if (trimmed == "1") {
        options.offlineAuth = true;
      } else if (trimmed == "0") {
        options.offlineAuth = false;
      } else {
        usage("--offline-auth must be 0 or 1 (got '" + v + "')");
      }
    } else if (arg == "--clean-reinstall") {
      options.cleanReinstall = true;
    } else if (arg == "--no-clean-reinstall") {
      // Writes the same field as --clean-reinstall, so the later of the two decides.
      options.cleanReinstall = false;
    } else if (arg == "--log") {
      const std::string& v = value();
      if (trimWhitespaceAndNewlines(v).empty()) usage("--log requires a non-empty path");
      // Only the emptiness test trims; the path is stored as given, since spaces can belong to a
      // file name.
      options.installerLogPath = v;
    } else if (arg == "--request-timeout") {
      const std::string& v = value();
      auto ms = tavrin::platform::parseStrictInt64(trimWhitespaceAndNewlines(v));
      // The empty result must be ruled out before the range test dereferences it. Both bounds are
      // included: 1 and 300000 pass, 0 and 300001 do not.
      if (!ms || !requestTimeoutRangeMs.contains(*ms))
        usage("--request-timeout must be an integer from 1 to 300000 milliseconds (got '" + v + "')");
      options.requestTimeoutMs = *ms;
    } else if (arg == "--log-level") {
      const std::string& v = value();
      auto level = parseConnectorLogLevel(v);
      if (!level) usage("--log-level must be normal, debug, trace, 1, 2, or 3 (got '" + v + "')");
      options.logLevel = *level;
    } else if (arg == "--debug-tavrin-requests") {
      options.debugTavrinRequests = true;
    } else if (arg == "--enable-sensitive-data-logging") {
      // Only records the request. effectiveSensitiveDataLogging weighs it against the log level
      // later, so the two flags may come in either order.
      options.enableSensitiveDataLogging = true;
    } else {
      // "--secret-key=KEY" must not put the key into standard error and the setup log.
      const std::size_t equals = arg.find('=');
      // In "--secret-key=KEY" the sign stands at index 12, so 13 characters are kept and the
      // message ends in "=".
      usage("unknown argument: " + (equals == std::string::npos ? arg : arg.substr(0, equals + 1)));
    }
  }
  return options;
}

// The manifest's display version goes before its plain version. With neither argument set, the
// line is still complete: "Tavrin MFA Setup unknown (Connector unknown)".
std::string CLIRunner::versionLine(const std::optional<std::string>& setupVersion,
                                   const std::optional<EmbeddedPluginManifest>& manifest) {
  std::string connector = "unknown";
  if (manifest) connector = manifest->pluginDisplayVersion.value_or(manifest->pluginVersion);
  return "Tavrin MFA Setup " + setupVersion.value_or("unknown") + " (Connector " + connector + ")";
}

// downgraded tells a refused request from one never made. Without the flag both fields are false;
// trace gives {true, false} and another level {false, true}.
CLIRunner::SensitiveDataLogging CLIRunner::effectiveSensitiveDataLogging(const CLIOptions& options) {
  if (!options.enableSensitiveDataLogging) return {};
  const bool trace = options.logLevel == ConnectorLogLevel::trace;
  return {trace, !trace};
}

// The two checks are independent, so a profile can lead to one text, both or none, with the note
// first.
std::vector<std::string> CLIRunner::configurationProfileNotices(const std::optional<ManagedPreferences>& managed) {
  std::vector<std::string> notices;
  if (!managed) return notices;
  const auto keys = managed->runtimeKeys();
  if (!keys.empty()) {
    std::string joined;
    for (const auto& key : keys) joined += (joined.empty() ? "" : ", ") + key;
    notices.push_back("Note: a configuration profile on this Mac sets " + joined +
                      "; Tavrin MFA uses those values instead of the options given here.");
  }
  if (managed->containsConnectionSettings()) notices.push_back(configurationProfileConnectionWarning);
  return notices;
}

SetupInput CLIRunner::requiredInput(const CLIOptions& options) {
  // These checks must precede the dereferences below. With both credentials absent, only
  // --system-token is named. Presence is all that is tested here.
  if (!options.apiURL) throw CLIError::missingArgument("--api-url");
  if (!options.systemToken) throw CLIError::missingArgument("--system-token");
  if (!options.secretKey) throw CLIError::missingArgument("--secret-key");
  SetupInput input;
  input.apiBaseURL = *options.apiURL;
  input.systemToken = *options.systemToken;
  input.secretKey = *options.secretKey;
  input.failMode = options.failMode;
  input.offlineAuth = options.offlineAuth;
  return input;
}
