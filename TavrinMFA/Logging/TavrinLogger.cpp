/*
 * Builds one-line log messages of name=value fields and hands them to the lower-level writer.
 * TavrinLogger maps severities to writer levels and turns URLs, errors and sensitive values into
 * text for the log, while TavrinLogLine collects such text through chained calls. A gated line
 * compares its level with the current one once, in its constructor, and if dropped its later calls
 * do nothing. Nothing is sent before write(), so a chain that does not end with it leaves no
 * trace.
 */
#include "TavrinLogger.h"

#include "TavrinMFALog.h"
#include "tavrin/platform/Strings.h"

using tavrin::platform::Error;
using tavrin::platform::Url;

// The range check comes before the cast, so a number outside 0 to 5 never becomes an enum value.
std::optional<TavrinLogLevel> TavrinLogLevelFromRaw(long raw) {
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<TavrinLogLevel>(raw);
}

std::string TavrinLogger::sentryLevelName(TavrinLogLevel level) {
  switch (level) {
    case TavrinLogLevel::trace: return "trace";
    case TavrinLogLevel::debug: return "debug";
    case TavrinLogLevel::info: return "info";
    case TavrinLogLevel::warn: return "warn";
    case TavrinLogLevel::error: return "error";
    case TavrinLogLevel::fatal: return "fatal";
  }
  // Reached only by a value outside the listed enumerators, for instance one produced by a cast.
  return "info";
}

// Writer levels count verbosity, so they run opposite to severity. At current level 2 a debug line
// (2) is built and a trace line (3) is not. Info, warn, error and fatal all share 1, and only the
// severity= prefix tells them apart.
long TavrinLogger::writerLevel(TavrinLogLevel level) {
  switch (level) {
    case TavrinLogLevel::trace: return 3;
    case TavrinLogLevel::debug: return 2;
    default: return 1;
  }
}

void TavrinLogger::log(TavrinLogLevel level, std::string_view message) {
  std::string text = "severity=" + sentryLevelName(level) + " ";
  text.append(message);
  TavrinMFALogMessageAtLevel(writerLevel(level), text.c_str());
}

// The number here is a writer level, not a severity, and no prefix is added. The copy into a
// std::string supplies the terminating NUL that a string_view need not have.
void TavrinLogger::log(long minimumLevel, std::string_view message) {
  TavrinMFALogMessageAtLevel(minimumLevel, std::string(message).c_str());
}

void TavrinLogger::logAlways(std::string_view message) { TavrinMFALogMessageAlways(std::string(message).c_str()); }

void TavrinLogger::logSensitiveAlways(std::string_view message) {
  TavrinMFALogMessageAlways(tavrin::log::sensitiveString(message, "<redacted sensitive event>").c_str());
}

long TavrinLogger::currentLogLevel() { return TavrinMFACurrentLogLevel(); }

bool TavrinLogger::sensitiveDataLoggingEnabled() { return TavrinMFASensitiveDataLoggingEnabled(); }

// An absent or empty value gives empty text and not the placeholder, so the log does not suggest
// that something was hidden.
std::string TavrinLogger::sensitiveValue(std::optional<std::string_view> value, std::string_view placeholder) {
  if (!value || value->empty()) return {};
  return tavrin::log::sensitiveString(*value, placeholder);
}

// The length counts user-visible characters, not bytes, so an accented letter of two bytes adds 1.
std::string TavrinLogger::redactedValue(std::optional<std::string_view> value) {
  if (!value || value->empty()) return {};
  return "<redacted len=" + std::to_string(tavrin::platform::graphemeCount(*value)) + ">";
}

void TavrinLogger::registerForbiddenSecretKey(std::optional<std::string_view> key) {
  // The temporary string lives until the call returns, so the pointer is valid only during the
  // call. No key is passed as "", the same as an empty key.
  TavrinMFARegisterForbiddenSecretKey(key ? std::string(*key).c_str() : "");
}

// Scheme and host are shown in lower case; path, query and user info are reduced to 0 or 1 flags,
// and the whole URL to its length. A path of /v1 without a query gives pathPresent=1
// queryPresent=0.
std::string TavrinLogger::redactedURL(const Url& url) {
  using tavrin::platform::lowercase;
  const auto scheme = url.scheme();
  const auto host = url.host();
  const std::string path = url.path();
  const auto query = url.query();
  const auto user = url.user();
  const auto password = url.password();
  // A lone "/" counts as no path, so a bare host reads the same with or without the trailing
  // slash.
  const bool pathPresent = !path.empty() && path != "/";
  const bool queryPresent = query && !query->empty();
  const bool userInfoPresent = (user && !user->empty()) || (password && !password->empty());
  std::string out = "<redacted-url scheme=";
  out += scheme ? lowercase(*scheme) : "-";
  out += " host=";
  out += host && !host->empty() ? lowercase(*host) : "-";
  out += pathPresent ? " pathPresent=1" : " pathPresent=0";
  out += queryPresent ? " queryPresent=1" : " queryPresent=0";
  out += userInfoPresent ? " userInfoPresent=1" : " userInfoPresent=0";
  out += " len=" + std::to_string(tavrin::platform::graphemeCount(url.absoluteString())) + ">";
  return out;
}

std::string TavrinLogger::redactedURL(const std::optional<Url>& url) {
  return url ? redactedURL(*url) : std::string("<missing>");
}

std::string TavrinLogger::safeURL(const Url& url) {
  // The setting is looked up on each call, so the same URL can be logged in either form during one
  // process.
  if (!TavrinMFASensitiveDataLoggingEnabled()) return redactedURL(url);
  if (url.absoluteString().empty()) return {};
  return tavrin::log::sensitiveString(url.absoluteString(), "");
}

std::string TavrinLogger::safeURL(const std::optional<Url>& url) {
  return url ? safeURL(*url) : std::string("<missing>");
}

// Only the domain and the number go into the text.
std::string TavrinLogger::safeError(const Error& error) {
  return "domain=" + error.domain + " code=" + std::to_string(error.code);
}

std::string TavrinLogger::safeError(const std::optional<Error>& error) {
  return error ? safeError(*error) : std::string("<none>");
}

std::string TavrinLogger::attemptField(std::string_view attemptId) {
  std::string out = "attemptId=";
  if (attemptId.empty()) {
    out += "-";
  } else {
    out.append(attemptId);
  }
  return out;
}

TavrinLogLine::TavrinLogLine(Unconditional, TavrinLogLevel severity, std::string_view component,
                             std::string_view event)
    : severity_(severity), unconditional_(true) {
  // The severity is left out of message_ because it is added on writing, by log() or by text().
  message_ = "TavrinMFA:";
  message_.append(component);
  message_ += " event=";
  message_.append(event);
}

TavrinLogLine::TavrinLogLine(TavrinLogLevel severity, std::string_view component, std::string_view event)
    : severity_(severity), unconditional_(false) {
  // The writer levels are 1 to 3, so the gate is the current level reaching the line's level. A line the
  // level drops builds nothing.
  enabled_ = TavrinMFACurrentLogLevel() >= TavrinLogger::writerLevel(severity);
  // message_ stays empty and every builder call returns early, so dropped lines cost little.
  // Arguments are still evaluated by the caller.
  if (!enabled_) return;
  message_ = "TavrinMFA:";
  message_.append(component);
  message_ += " event=";
  message_.append(event);
}

TavrinLogLine TavrinLogLine::unconditional(TavrinLogLevel severity, std::string_view component,
                                           std::string_view event) {
  return TavrinLogLine(Unconditional{}, severity, component, event);
}

TavrinLogLine& TavrinLogLine::attempt(std::string_view attemptId) {
  if (!enabled_) return *this;
  message_ += ' ';
  message_ += TavrinLogger::attemptField(attemptId);
  return *this;
}

// The value is appended as given; text that may be empty or contain spaces reads better through
// quoted().
TavrinLogLine& TavrinLogLine::field(std::string_view name, std::string_view value) {
  if (!enabled_) return *this;
  message_ += ' ';
  message_.append(name);
  message_ += '=';
  message_.append(value);
  return *this;
}

TavrinLogLine& TavrinLogLine::append(std::string_view text) {
  if (!enabled_) return *this;
  message_ += ' ';
  message_.append(text);
  return *this;
}

TavrinLogLine& TavrinLogLine::flag(std::string_view name, bool value) { return field(name, value ? "1" : "0"); }

TavrinLogLine& TavrinLogLine::quoted(std::string_view name, std::string_view value) {
  if (!enabled_) return *this;
  std::string q = "\"";
  q.append(value);
  q += '"';
  return field(name, std::string_view(q));
}

TavrinLogLine& TavrinLogLine::safeURL(std::string_view name, const std::optional<Url>& url) {
  // field() would drop the text anyway, but checking here avoids building it for a line that is
  // not written.
  if (!enabled_) return *this;
  return field(name, TavrinLogger::safeURL(url));
}

TavrinLogLine& TavrinLogLine::redactedURL(std::string_view name, const std::optional<Url>& url) {
  if (!enabled_) return *this;
  return field(name, TavrinLogger::redactedURL(url));
}

TavrinLogLine& TavrinLogLine::error(const std::optional<Error>& error) {
  // An absent error adds no fields at all, so callers can pass an optional without testing it.
  if (!enabled_ || !error) return *this;
  field("errorDomain", std::string_view(error->domain));
  return field("errorCode", error->code);
}

TavrinLogLine& TavrinLogLine::sensitive(std::string_view name, std::optional<std::string_view> value,
                                        std::string_view placeholder) {
  if (!enabled_) return *this;
  return field(name, TavrinLogger::sensitiveValue(value, placeholder));
}

std::string TavrinLogLine::text() const { return "severity=" + TavrinLogger::sentryLevelName(severity_) + " " + message_; }

void TavrinLogLine::write() const {
  if (unconditional_) {
    // log() puts severity= in front itself, so it gets message_; passing text() would print the
    // prefix twice.
    TavrinLogger::log(severity_, message_);
    return;
  }
  // The level was looked up when the line was made; the writer does not look again.
  if (enabled_) tavrin::log::writeMessageUngated(TavrinLogger::writerLevel(severity_), text());
}
