/*
 * Formats diagnostic lines and writes them to the setup log file or to standard error. A SetupLog
 * line is redacted, cut to length and stamped first, then appended under a lock that also guards
 * the suspension flag. DebugLog has a separate lock for its on/off switch and works out its level
 * anew for each line that gets that far. Failures to open or write are dropped silently, so
 * logging does not disturb the setup itself.
 */
#include "SetupLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "InstallerContract.h"
#include "SetupPreferences.h"
#include "tavrin/platform/Preferences.h"
#include "tavrin/platform/Strings.h"
#include "tavrin/platform/SystemRoot.h"

namespace {

std::mutex& setupLogLock() {
  static auto* lock = new std::mutex;  // outlives static destruction: lines may come from late threads
  return *lock;
}
bool gTemporaryFileLoggingSuspended = false;  // guarded by setupLogLock()

// Separate from setupLogLock, so checking the terminal switch does not wait for a file write. It
// is not destroyed either, for the same reason.
std::mutex& terminalOutputLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
bool gTerminalOutputEnabled = true;  // guarded by terminalOutputLock()

// Byte length of the first `characters` grapheme clusters of UTF-8 text, or nullopt when it has no more.
std::optional<std::size_t> graphemePrefixLength(std::string_view text, std::size_t characters) {
  UErrorCode status = U_ZERO_ERROR;
  // The UText reads the caller's bytes in place, so boundaries come back as byte offsets into
  // text.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  // The root locale keeps the cut independent of the user's language settings.
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    utext_close(ut);
    return std::nullopt;
  }
  it->setText(ut, status);
  std::optional<std::size_t> result;
  if (U_SUCCESS(status)) {
    std::size_t count = 0;
    it->first();
    for (int32_t at = it->next(); at != icu::BreakIterator::DONE; at = it->next()) {
      if (++count == characters) {
        // Looks one boundary further, because a text of exactly the wanted length needs no cut.
        // With "abc", a limit of 2 gives 2 and a limit of 3 gives nullopt.
        if (it->next() != icu::BreakIterator::DONE) result = static_cast<std::size_t>(at);
        break;
      }
    }
  }
  // The iterator still refers to the text, so it is released before the UText is closed.
  it.reset();
  utext_close(ut);
  return result;
}

std::string cutToLimit(std::string message) {
  // Every character takes at least one byte, so a short text needs no count.
  if (message.size() <= SetupLog::maximumMessageCharacters) return message;
  // The limit counts visible characters: 12000 two-byte letters take 24000 bytes and stay whole.
  // The cut falls on a character boundary, so no UTF-8 sequence is split. The marker comes on top
  // of the limit, and if ICU fails the message stays uncut.
  if (auto prefix = graphemePrefixLength(message, SetupLog::maximumMessageCharacters)) {
    message.resize(*prefix);
    message += "\n[truncated]";
  }
  return message;
}

std::string localTimestamp(std::time_t when) {
  // localtime_r fills a local buffer, unlike localtime, whose shared result another thread could
  // overwrite.
  std::tm local{};
  localtime_r(&when, &local);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

// Opens the setup log for appending: never through a link, creating it 0600 when missing, and only when
// it is a regular file of ours with a single name (the shared temporary directory is writable by anyone).
int openSetupLog(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a reader, and O_APPEND makes each
  // write go to the current end of the file.
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), flags);
    // O_EXCL makes creation fail with EEXIST if the name has appeared since the first open. The
    // second attempt then opens that file and puts it through the same checks.
    if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // created by someone else in between: look again
      return -1;
    }
    struct stat st {};
    // The checks use the descriptor, not the path, so the file examined is the one written to. The
    // fchmod also narrows the mode of a log that already existed.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        ::fchmod(fd, 0600) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  return -1;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes, so the loop continues with the rest; an interrupted
    // call is repeated.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string_view setupLogLevelWord(SetupLogLevel level) {
  switch (level) {
    case SetupLogLevel::info: return "INFO";
    case SetupLogLevel::warning: return "WARN";
    case SetupLogLevel::error: return "ERROR";
  }
  return "INFO";
}

namespace SetupLog {

std::string redactForSupport(std::string_view text) {
  // Matching is case-sensitive, hence the separate spellings. Only the names are replaced, not
  // values beside them, so a message must not contain the token or the key itself.
  static constexpr std::pair<const char*, const char*> kTable[] = {
      {"--system-token", "--credential-token"},  {"--secret-key", "--credential-secret"},
      {"SystemToken", "<credential-token-key>"}, {"SecretKey", "<credential-secret-key>"},
      {"systemToken", "<credential-token-key>"}, {"secretKey", "<credential-secret-key>"},
      {"System Token", "Credential token"},      {"Secret Key", "Credential secret"},
      {"system token", "credential token"},      {"secret key", "credential secret"},
  };
  std::string out(text);
  for (const auto& [from, to] : kTable) out = tavrin::platform::replaceAll(out, from, to);
  return out;
}

std::string formatLine(SetupLogLevel level, std::string_view message, std::time_t when) {
  // Appended piece by piece: "[" + string trips a GCC 12 -Wrestrict false positive at -O3.
  std::string line(1, '[');
  line += localTimestamp(when);
  line += "] [TavrinMFASetup ";
  line += setupLogLevelWord(level);
  line += "] ";
  // Redaction comes before the cut: the limit then applies to the final wording, and a name cannot
  // be split at the cut and so escape replacement.
  line += cutToLimit(redactForSupport(message));
  line += '\n';
  return line;
}

void write(SetupLogLevel level, std::string_view message) {
  // Formatted before taking the lock, so that is held only for the file work. Lines from different
  // threads may therefore land slightly out of time order.
  const std::string line = formatLine(level, message, std::time(nullptr));
  const std::string path = tavrin::platform::systemPath(InstallerContract::setupLogPath());
  std::lock_guard<std::mutex> lock(setupLogLock());
  // Tested under the same lock that covers the write: once suspendTemporaryFileLogging returns, no
  // line is in progress and none can start.
  if (gTemporaryFileLoggingSuspended) return;
  // The file is opened anew for each line, so a log deleted in the meantime is simply created
  // again.
  const int fd = openSetupLog(path);
  if (fd < 0) return;
  writeAll(fd, line);
  ::close(fd);
}

void info(std::string_view message) { write(SetupLogLevel::info, message); }
void warning(std::string_view message) { write(SetupLogLevel::warning, message); }
void error(std::string_view message) { write(SetupLogLevel::error, message); }

// Waits for a line being written to finish. Nothing here clears the flag again.
void suspendTemporaryFileLogging() {
  std::lock_guard<std::mutex> lock(setupLogLock());
  gTemporaryFileLoggingSuspended = true;
}

bool isTemporaryFileLoggingSuspended() {
  std::lock_guard<std::mutex> lock(setupLogLock());
  return gTemporaryFileLoggingSuspended;
}

}  // namespace SetupLog

std::optional<DebugLogLevel> debugLogLevelFromRawValue(std::int64_t raw) {
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<DebugLogLevel>(raw);
}

namespace DebugLog {

void setTerminalOutputEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(terminalOutputLock());
  gTerminalOutputEnabled = enabled;
}

bool isTerminalOutputEnabled() {
  std::lock_guard<std::mutex> lock(terminalOutputLock());
  return gTerminalOutputEnabled;
}

DebugLogLevel level() {
  // A value that is no number or is out of range, such as "7", does not switch logging off; the
  // look-up moves on to the preferences.
  if (const char* env = std::getenv(levelEnvironmentVariable); env != nullptr && *env != '\0') {
    if (auto raw = tavrin::platform::parseStrictInt64(env)) {
      if (auto parsed = debugLogLevelFromRawValue(*raw)) return *parsed;
    }
  }
  if (auto dict = tavrin::platform::prefs::dictionaryWithContentsOfFile(InstallerContract::userPreferencesPath)) {
    auto it = dict->find("logLevel");
    if (it != dict->end()) {
      if (auto raw = PreferenceValue::intValue(&it->second)) {
        if (auto parsed = debugLogLevelFromRawValue(*raw)) return *parsed;
      }
    }
  }
  return DebugLogLevel::off;
}

void log(DebugLogLevel lineLevel, const std::function<std::string()>& message) {
  // The cheap tests come first, because level() may have to read the preferences file.
  if (lineLevel == DebugLogLevel::off || !isTerminalOutputEnabled()) return;
  // A line passes when its level is at or below the current one: at debug (2), info (1) is written
  // and trace (3) is not.
  if (static_cast<int>(level()) < static_cast<int>(lineLevel)) return;
  const char* word = lineLevel == DebugLogLevel::info ? "INFO" : lineLevel == DebugLogLevel::debug ? "DEBUG" : "TRACE";
  const std::string line = std::string("[TavrinMFASetup ") + word + "] " + (message ? message() : std::string()) + "\n";
  // One write, so lines from several threads never interleave.
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

void log(DebugLogLevel lineLevel, std::string_view message) {
  // Capturing the view without copying its text is enough, since the other overload calls the
  // function before it returns.
  log(lineLevel, [message] { return std::string(message); });
}

}  // namespace DebugLog
