#pragma once
// Logging front of the plug-in's service classes: a severity word on every message, six severities on the
// writer's three levels, and the fixed redacted forms of values, URLs, errors and attempt identifiers.
// No state of its own; every call ends in one of the writer's functions (TavrinMFALog.h).
//
// Service classes build their event lines with TavrinLogLine so every line has the same shape:
//   TavrinLogLine(TavrinLogLevel::info, "TavrinClient", "request_start")
//       .attempt(attemptId).field("path", path).flag("retry", retried).write();
// gives "severity=info TavrinMFA:TavrinClient event=request_start attemptId=... path=... retry=0".
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/platform/Error.h"
#include "tavrin/platform/Url.h"

enum class TavrinLogLevel : long { trace = 0, debug = 1, info = 2, warn = 3, error = 4, fatal = 5 };

// Accepts 0 to 5 only.
std::optional<TavrinLogLevel> TavrinLogLevelFromRaw(long raw);
inline long TavrinLogLevelRaw(TavrinLogLevel level) { return static_cast<long>(level); }

class TavrinLogger {
 public:
  TavrinLogger() = delete;  // class operations only

  // "severity=<word> <message>" at the level's writer level (trace 3, debug 2, everything else 1).
  static void log(TavrinLogLevel level, std::string_view message);
  static std::string sentryLevelName(TavrinLogLevel level);
  // The writer level a severity is written at.
  static long writerLevel(TavrinLogLevel level);

  // The message unchanged, gated at minimumLevel (logWithMinimumLogLevel:message:).
  static void log(long minimumLevel, std::string_view message);
  static void logAlways(std::string_view message);
  static void logSensitiveAlways(std::string_view message);

  static long currentLogLevel();
  static bool sensitiveDataLoggingEnabled();

  // "" for an absent or empty value, else the writer's sensitive string with the placeholder.
  static std::string sensitiveValue(std::optional<std::string_view> value, std::string_view placeholder);
  // "" for an absent or empty value, else "<redacted len=N>" (N in grapheme clusters).
  static std::string redactedValue(std::optional<std::string_view> value);

  // An absent key clears the registration, as an empty one does.
  static void registerForbiddenSecretKey(std::optional<std::string_view> key);

  // "<missing>" when absent; the full URL (marked sensitive) only when the sensitive switch is on, else
  // the redacted form.
  static std::string safeURL(const std::optional<tavrin::platform::Url>& url);
  static std::string safeURL(const tavrin::platform::Url& url);
  // "<redacted-url scheme=S host=H pathPresent=P queryPresent=Q userInfoPresent=U len=L>" or "<missing>".
  static std::string redactedURL(const std::optional<tavrin::platform::Url>& url);
  static std::string redactedURL(const tavrin::platform::Url& url);

  // "domain=<domain> code=<code>", or "<none>" when absent.
  static std::string safeError(const std::optional<tavrin::platform::Error>& error);
  static std::string safeError(const tavrin::platform::Error& error);

  // "attemptId=<id>", or "attemptId=-" for an empty identifier.
  static std::string attemptField(std::string_view attemptId);
};

// One event line of a service class: severity, "TavrinMFA:<component>", " event=<event>", then the attempt
// field and further fields in the order they are added, each "name=value" after one blank.
//
// The current level is looked up once, when the line is made: a line the level drops builds none of its
// fields (the methods below do nothing) and write() writes nothing. Values that cost something to work
// out belong inside the methods (sensitive(), redactedURL(), ...) or behind `if (line)`.
class TavrinLogLine {
 public:
  TavrinLogLine(TavrinLogLevel severity, std::string_view component, std::string_view event);
  // A line built whatever the level, for callers that write its text themselves.
  static TavrinLogLine unconditional(TavrinLogLevel severity, std::string_view component, std::string_view event);

  // True when the level writes the line (always for an unconditional one).
  bool enabled() const { return enabled_; }
  explicit operator bool() const { return enabled_; }

  TavrinLogLine& attempt(std::string_view attemptId);
  // Strings as they are (no quoting).
  TavrinLogLine& field(std::string_view name, std::string_view value);
  TavrinLogLine& field(std::string_view name, const char* value) { return field(name, std::string_view(value)); }
  TavrinLogLine& field(std::string_view name, const std::string& value) { return field(name, std::string_view(value)); }
  // Integers in decimal.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  TavrinLogLine& field(std::string_view name, T value) {
    if (!enabled_) return *this;
    return field(name, std::string_view(std::to_string(value)));
  }
  // Booleans go through flag() so they are written 0/1 on purpose, never by an accidental conversion.
  TavrinLogLine& field(std::string_view name, bool value) = delete;
  TavrinLogLine& flag(std::string_view name, bool value);
  // name="value" (the value itself is not escaped).
  TavrinLogLine& quoted(std::string_view name, std::string_view value);
  // name=<safe URL form> / name=<redacted URL form>.
  TavrinLogLine& safeURL(std::string_view name, const std::optional<tavrin::platform::Url>& url);
  TavrinLogLine& redactedURL(std::string_view name, const std::optional<tavrin::platform::Url>& url);
  // errorDomain=<domain> errorCode=<code>; nothing when absent.
  TavrinLogLine& error(const std::optional<tavrin::platform::Error>& error);
  // name=<sensitive value form>.
  TavrinLogLine& sensitive(std::string_view name, std::optional<std::string_view> value,
                           std::string_view placeholder);
  TavrinLogLine& sensitive(std::string_view name, const std::optional<std::string>& value,
                           std::string_view placeholder) {
    return sensitive(name, value ? std::optional<std::string_view>(*value) : std::nullopt, placeholder);
  }
  TavrinLogLine& sensitive(std::string_view name, const std::string& value, std::string_view placeholder) {
    return sensitive(name, std::optional<std::string_view>(value), placeholder);
  }
  // One blank and the text as it is.
  TavrinLogLine& append(std::string_view text);

  TavrinLogLevel severity() const { return severity_; }
  // The message as handed to TavrinLogger::log (without the severity prefix).
  const std::string& message() const { return message_; }
  // The full text as it reaches the writer ("severity=<word> " + message).
  std::string text() const;
  void write() const;

 private:
  struct Unconditional {};
  TavrinLogLine(Unconditional, TavrinLogLevel severity, std::string_view component, std::string_view event);

  TavrinLogLevel severity_;
  bool enabled_ = true;
  bool unconditional_ = false;
  std::string message_;
};
