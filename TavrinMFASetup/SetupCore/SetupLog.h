#pragma once
// The setup application's two diagnostic channels. SetupLog appends to the per-user setup log file
// (InstallerContract::setupLogPath) after replacing the words that name the token and the key, so the file
// can go to support; DebugLog writes short diagnostics to standard error when a level is set. Neither ever
// reports a failure.
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

enum class SetupLogLevel { info, warning, error };

// "INFO", "WARN", "ERROR".
std::string_view setupLogLevelWord(SetupLogLevel level);

namespace SetupLog {

void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);
void write(SetupLogLevel level, std::string_view message);

// Once the installer package has run no line reaches the file again in this process.
void suspendTemporaryFileLogging();
bool isTemporaryFileLoggingSuspended();

// The fixed support replacement table applied to a text.
std::string redactForSupport(std::string_view text);

// The line as written for `message` at `when` (local time), line feed included.
std::string formatLine(SetupLogLevel level, std::string_view message, std::time_t when);

inline constexpr std::size_t maximumMessageCharacters = 12000;

}  // namespace SetupLog

enum class DebugLogLevel : int { off = 0, info = 1, debug = 2, trace = 3 };

// Accepts 0 to 3 only.
std::optional<DebugLogLevel> debugLogLevelFromRawValue(std::int64_t raw);

namespace DebugLog {

inline constexpr const char* levelEnvironmentVariable = "TAVRINMFASETUP_LOG_LEVEL";

void setTerminalOutputEnabled(bool enabled);
bool isTerminalOutputEnabled();

// Looked up on every call: the environment variable, else the installed preferences' logLevel, else off.
DebugLogLevel level();

// The message is built only when the line is written.
void log(DebugLogLevel level, const std::function<std::string()>& message);
void log(DebugLogLevel level, std::string_view message);

}  // namespace DebugLog
