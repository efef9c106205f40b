#include "TavrinMFALog.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TavrinMFALogInternal.h"
#include "tavrin/platform/Preferences.h"
#include "tavrin/platform/Strings.h"
#include "tavrin/platform/SystemRoot.h"

namespace plat = tavrin::platform;
using plat::PlistValue;

extern "C" TAVRIN_EXPORT const char* const kTavrinMFALogFilePath = "/private/var/tmp/TavrinMFA.log";

namespace {

// Heap-held and never destroyed, so lines written from exit handlers or late threads stay safe.
struct WriterState {
  std::recursive_mutex lock;
  std::optional<std::string> forbiddenSecretKey;                          // gTavrinMFAForbiddenSecretKey
  std::vector<std::string> forbiddenForms;                                // its forms, built once per key
  std::unordered_map<std::string, unsigned long> attemptSequences;        // gTavrinMFAAttemptSequences
  // "yyyy-MM-dd'T'HH:mm:ss" of the second last stamped, so lines within one second format it once.
  time_t stampSecond = -1;
  std::string stampPrefix;
};

WriterState& state() {
  static WriterState* s = new WriterState;
  return *s;
}

// Non-empty environment value, else nullopt (an empty variable counts as unset).
std::optional<std::string> environmentValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The first of the three preference sources that holds the key (app value, any-user/any-host value, the
// preferences file's dictionary), each file looked at once.
std::optional<PlistValue> preferenceValue(const char* key) {
  return plat::prefs::copyFirstValue(key, kTavrinMFAPreferencesDomain, kTavrinMFAPreferencesFilePath);
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

std::uint64_t wordAt(std::string_view s, std::size_t i) {
  std::uint64_t w;
  std::memcpy(&w, s.data() + i, sizeof w);
  return w;
}

// The index of the first byte from `i` on with its high bit set, or s.size(); eight bytes at a time.
std::size_t firstNonAscii(std::string_view s, std::size_t i) {
  while (i + 8 <= s.size() && (wordAt(s, i) & kHighs) == 0) i += 8;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Replaces every byte that is not part of well-formed UTF-8 with U+FFFD, so lengths, cuts and the final
// write see one consistent text. Well-formed text (nearly every line) is left in place.
void sanitizeUtf8(std::string& text) {
  const std::string_view s = text;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = firstNonAscii(s, 0);
  if (i == n) return;
  std::string out;
  bool copying = false;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (copying) {
        out.push_back(static_cast<char>(c));
        ++i;
      } else {
        i = firstNonAscii(s, i);
      }
      continue;
    }
    std::size_t len = 0;
    unsigned cp = 0, min = 0;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07, min = 0x10000;
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      if (copying) out.append(s.substr(i, len));
      i += len;
    } else {
      if (!copying) {
        out.reserve(n + 16);
        out.assign(s.substr(0, i));
        copying = true;
      }
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  if (copying) text = std::move(out);
}

// The platform's white-space-and-line-break set: Unicode Z*, U+0009..U+000D, U+0085.
bool isWhitespaceOrNewline(unsigned cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The token after the first `prefix` up to the next white-space or line-break character; nullopt when
// the prefix is absent. `s` is well-formed UTF-8.
std::optional<std::string_view> tokenAfter(std::string_view s, std::string_view prefix) {
  std::size_t start = s.find(prefix);
  if (start == std::string_view::npos) return std::nullopt;
  start += prefix.size();
  std::size_t i = start;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {  // the set's ASCII members: U+0009..U+000D and the space
      if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) break;
      ++i;
      continue;
    }
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > s.size()) break;
    unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    if (isWhitespaceOrNewline(cp)) break;
    i += len;
  }
  return s.substr(start, i - start);
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// The registered key in every form a line could carry it: as is, percent-encoded (and that lowercased),
// and as escaped inside a JSON string.
std::vector<std::string> secretForms(const std::string& key) {
  std::vector<std::string> forms{key};
  std::string encoded = plat::percentEncodeKeepingAlphanumerics(key);
  if (!encoded.empty() && encoded != key) {
    forms.push_back(encoded);
    std::string lowered = plat::lowercase(encoded);
    if (lowered != encoded) forms.push_back(lowered);
  }
  // The text between the quotes of the one-element array ["key"].
  std::string serialised = "[\"" + plat::jsonEscapeString(key) + "\"]";
  if (serialised.size() > 3) {
    std::string inner = serialised.substr(2, serialised.size() - 4);
    if (!inner.empty() && inner != key) forms.push_back(std::move(inner));
  }
  return forms;
}

bool needsEscape(char c) { return c == '\\' || c == '\r' || c == '\n' || c == '\t'; }

// True when the word may hold a byte to escape: one below 0x0E (tab, line feed and carriage return among
// them) or a backslash. Exact for the word as a whole, not for which byte.
bool wordMayNeedEscape(std::uint64_t w) {
  const std::uint64_t below = (w - kOnes * 0x0E) & ~w & kHighs;
  const std::uint64_t x = w ^ (kOnes * static_cast<unsigned char>('\\'));
  const std::uint64_t backslash = (x - kOnes) & ~x & kHighs;
  return (below | backslash) != 0;
}

std::size_t firstToEscape(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    if (!wordMayNeedEscape(wordAt(s, i))) continue;
    for (std::size_t k = i; k < i + 8; ++k) {
      if (needsEscape(s[k])) return k;
    }
  }
  for (; i < s.size(); ++i) {
    if (needsEscape(s[i])) return i;
  }
  return s.size();
}

void escapeLineBreaks(std::string& text) {
  const std::size_t first = firstToEscape(text);
  if (first == text.size()) return;
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text, 0, first);
  for (std::size_t i = first; i < text.size(); ++i) {
    switch (const char c = text[i]) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  text = std::move(out);
}

// getpid() is a system call each time; the value changes only in a forked child.
std::atomic<int> gPid{0};

int processId() {
  int pid = gPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { gPid.store(0, std::memory_order_relaxed); }); });
    pid = static_cast<int>(::getpid());
    gPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

void appendDigits(std::string& out, long value, int width) {
  char buf[24];
  int n = 0;
  const bool negative = value < 0;
  unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) buf[n++] = '0';
  if (negative) buf[n++] = '-';
  while (n > 0) out += buf[--n];
}

// "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in UTC. Called under the writer's lock, which guards the cached second.
void appendTimestampNow(WriterState& st, std::string& out) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != st.stampSecond) {
    struct tm tm {};
    gmtime_r(&ts.tv_sec, &tm);
    std::string& p = st.stampPrefix;
    p.clear();
    appendDigits(p, tm.tm_year + 1900L, 4);
    p += '-';
    appendDigits(p, tm.tm_mon + 1L, 2);
    p += '-';
    appendDigits(p, tm.tm_mday, 2);
    p += 'T';
    appendDigits(p, tm.tm_hour, 2);
    p += ':';
    appendDigits(p, tm.tm_min, 2);
    p += ':';
    appendDigits(p, tm.tm_sec, 2);
    st.stampSecond = ts.tv_sec;
  }
  out += st.stampPrefix;
  out += '.';
  appendDigits(out, ts.tv_nsec / 1000000, 3);
  out += 'Z';
}

bool formatMessage(const char* format, va_list args, std::string& out) {
  if (format == nullptr) return false;
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return false;
  out.resize(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<std::size_t>(n));
  return true;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the rest of the line is lost
    off += static_cast<std::size_t>(n);
  }
}

// Steps from the privacy test on: the message is already formatted.
void writeLogMessage(long level, std::string message) {
  sanitizeUtf8(message);
  const char* privacy = "public";
  if (contains(message, kTavrinMFAPrivacyMarker)) {
    privacy = "sensitive";
    message = plat::replaceAll(message, kTavrinMFAPrivacyMarker, "");
  }

  WriterState& st = state();
  std::lock_guard<std::recursive_mutex> guard(st.lock);

  if (st.forbiddenSecretKey && !message.empty()) {
    for (const std::string& form : st.forbiddenForms) {
      if (contains(message, form)) message = plat::replaceAll(message, form, "<forbidden:redacted>");
    }
  }

  std::string seqPrefix;
  if (auto attemptId = tokenAfter(message, "attemptId="); attemptId && !attemptId->empty() && *attemptId != "-") {
    std::string key(*attemptId);
    auto it = st.attemptSequences.find(key);
    unsigned long n = contains(message, "event=auth_attempt_start") ? 1 : (it == st.attemptSequences.end() ? 0 : it->second) + 1;
    if (it == st.attemptSequences.end()) {
      // The map keeps no age order: make room by dropping whichever entry it lists first.
      if (st.attemptSequences.size() >= kTavrinMFAMaxAttemptSequences) st.attemptSequences.erase(st.attemptSequences.begin());
      st.attemptSequences.emplace(std::move(key), n);
    } else {
      it->second = n;
    }
    seqPrefix = "seq=" + std::to_string(n) + " ";
  }

  // The seq prefix holds nothing to escape, nor any part of the "TavrinMFA:" or "severity=" looked for
  // below, so it joins the message only where the length bound must count it.
  escapeLineBreaks(message);
  if (!seqPrefix.empty() && seqPrefix.size() + message.size() > kTavrinMFAMaxMessageUnits) {
    message.insert(0, seqPrefix);
    seqPrefix.clear();
  }

  // A UTF-8 text never has more UTF-16 units than bytes, so only a long one needs counting.
  if (message.size() > kTavrinMFAMaxMessageUnits) {
    std::size_t units = plat::utf16Length(message);
    if (units > kTavrinMFAMaxMessageUnits) {
      message = plat::utf16Prefix(message, kTavrinMFAMaxMessageUnits) + " <truncated originalChars=" + std::to_string(units) + ">";
    }
  }

  std::string_view component = tokenAfter(message, "TavrinMFA:").value_or("");
  if (component.empty()) component = "unknown";

  const char* severity = "";
  if (!contains(message, "severity=")) severity = level == 1 ? " severity=info" : level == 2 ? " severity=debug" : " severity=trace";

  std::string line;
  line.reserve(component.size() + seqPrefix.size() + message.size() + 128);
  appendTimestampNow(st, line);
  line += " schema=2 level=";
  appendDigits(line, level, 1);
  line += severity;
  line += " privacy=";
  line += privacy;
  line += " component=";
  line += component;
  line += " pid=";
  appendDigits(line, processId(), 1);
  line += ' ';
  line += seqPrefix;
  line += message;
  line += '\n';

  int fd = TavrinMFAOpenPreparedLogFile();
  if (fd < 0) return;
  writeAll(fd, line);
  ::fsync(fd);
  ::close(fd);
}

// Levels below 2 gate as 1, so a line at level 0 or below is written at every current level.
bool passesGate(long level) { return TavrinMFACurrentLogLevel() >= (level >= 2 ? level : 1); }

void logMessage(long level, bool gated, const char* message) {
  if (gated && !passesGate(level)) return;
  // "%@" with a nil object prints "(null)".
  writeLogMessage(level, message != nullptr ? message : "(null)");
}

}  // namespace

// --- level and switch -------------------------------------------------------------------------------

std::optional<long> TavrinMFAParseLogLevel(const PlistValue* value) {
  if (value == nullptr) return std::nullopt;
  std::optional<std::int64_t> n;
  if (value->isNumber()) {
    auto d = value->numberAsDouble();
    if (!d || !std::isfinite(*d) || std::trunc(*d) != *d) return std::nullopt;
    n = value->numberAsInt64();
  } else if (const std::string* s = value->asString()) {
    std::string trimmed = plat::trimWhitespaceAndNewlines(*s);
    if (trimmed.empty()) return std::nullopt;
    n = plat::parseStrictInt64(trimmed);
  }
  if (!n || *n < 1 || *n > 3) return std::nullopt;
  return static_cast<long>(*n);
}

bool TavrinMFABoolValue(const PlistValue* value) {
  if (value == nullptr) return false;
  if (value->isNumber()) {
    auto d = value->numberAsDouble();
    return d && *d != 0;
  }
  if (const std::string* s = value->asString()) {
    std::string v = plat::lowercase(plat::trimWhitespaceAndNewlines(*s));
    return v == "1" || v == "true" || v == "yes";
  }
  return false;
}

extern "C" long TavrinMFACurrentLogLevel(void) {
  if (auto env = environmentValue("TAVRINMFA_LOG_LEVEL")) {
    PlistValue v(*env);
    return TavrinMFAParseLogLevel(&v).value_or(1);
  }
  // The first source that has a value decides, even when that value does not parse.
  if (auto v = preferenceValue("logLevel")) return TavrinMFAParseLogLevel(&*v).value_or(1);
  return 1;
}

extern "C" bool TavrinMFASensitiveDataLoggingEnabled(void) {
  if (TavrinMFACurrentLogLevel() < 3) return false;
  if (auto env = environmentValue("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING")) {
    PlistValue v(*env);
    return TavrinMFABoolValue(&v);
  }
  auto v = preferenceValue("enableSensitiveDataLogging");
  return TavrinMFABoolValue(v ? &*v : nullptr);
}

// --- sensitive strings and the secret key -------------------------------------------------------------

std::string tavrin::log::sensitiveString(std::string_view value, std::string_view placeholder) {
  if (value.empty()) return {};
  if (TavrinMFASensitiveDataLoggingEnabled()) return kTavrinMFAPrivacyMarker + std::string(value);
  if (!placeholder.empty()) return std::string(placeholder);
  return "<redacted len=" + std::to_string(plat::utf16Length(value)) + ">";
}

extern "C" char* TavrinMFALogSensitiveString(const char* value, const char* placeholder) {
  std::string s = tavrin::log::sensitiveString(value ? value : "", placeholder ? placeholder : "");
  return strdup(s.c_str());
}

extern "C" void TavrinMFARegisterForbiddenSecretKey(const char* key) {
  WriterState& st = state();
  std::lock_guard<std::recursive_mutex> guard(st.lock);
  if (key == nullptr || *key == '\0') {
    st.forbiddenSecretKey.reset();
    st.forbiddenForms.clear();
  } else {
    st.forbiddenSecretKey = std::string(key);
    st.forbiddenForms = secretForms(*st.forbiddenSecretKey);
  }
}

// --- the gate and the line --------------------------------------------------------------------------

void TavrinMFALogVa(long level, const char* format, va_list args) {
  if (!passesGate(level)) return;
  TavrinMFAWriteLogVa(level, format, args);
}

void tavrin::log::writeMessageUngated(long level, std::string message) { writeLogMessage(level, std::move(message)); }

void TavrinMFAWriteLogVa(long level, const char* format, va_list args) {
  std::string message;
  if (!formatMessage(format, args, message)) return;
  writeLogMessage(level, std::move(message));
}

extern "C" void TavrinMFALog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  TavrinMFALogVa(3, format, args);
  va_end(args);
}

extern "C" void TavrinMFALogAtLevel(long level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TavrinMFALogVa(level, format, args);
  va_end(args);
}

extern "C" void TavrinMFALogAlways(const char* format, ...) {
  va_list args;
  va_start(args, format);
  TavrinMFAWriteLogVa(3, format, args);
  va_end(args);
}

extern "C" void TavrinMFALogMessage(const char* message) { logMessage(1, true, message); }
extern "C" void TavrinMFALogMessageAtLevel(long level, const char* message) { logMessage(level, true, message); }
extern "C" void TavrinMFALogMessageAlways(const char* message) { logMessage(3, false, message); }

// --- the file rule ----------------------------------------------------------------------------------

bool TavrinMFALogFileDescriptorIsSafe(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // A second link would let lines land in a file outside the rotation tool's control.
  return S_ISREG(st.st_mode) && (st.st_mode & 07) == 0 && st.st_nlink == 1;
}

namespace {
// O_NONBLOCK keeps a FIFO planted at the path from blocking the open. Only a regular file passes the
// test, and on a regular file the flag changes nothing, so it is left set.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

int checkedDescriptor(int fd) {
  if (fd < 0) return -1;
  if (!TavrinMFALogFileDescriptorIsSafe(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

int TavrinMFAOpenPreparedLogFile(void) {
  std::string path = plat::systemPath(kTavrinMFALogFilePath);
  int fd = ::open(path.c_str(), kOpenFlags);
  if (fd >= 0) return checkedDescriptor(fd);
  if (errno != ENOENT) return -1;
  fd = ::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0200);
  if (fd >= 0) {
    ::fchmod(fd, 0200);
    return checkedDescriptor(fd);
  }
  if (errno != EEXIST) return -1;
  // Another writer created it in between.
  return checkedDescriptor(::open(path.c_str(), kOpenFlags));
}

// --- test hooks -------------------------------------------------------------------------------------

std::optional<unsigned long> tavrin::log::detail::attemptSequence(std::string_view attemptId) {
  WriterState& st = state();
  std::lock_guard<std::recursive_mutex> guard(st.lock);
  auto it = st.attemptSequences.find(std::string(attemptId));
  if (it == st.attemptSequences.end()) return std::nullopt;
  return it->second;
}

std::size_t tavrin::log::detail::attemptSequenceCount() {
  WriterState& st = state();
  std::lock_guard<std::recursive_mutex> guard(st.lock);
  return st.attemptSequences.size();
}
