#pragma once
// The log writer's internal steps, reachable from tests. Not exported from the bundle.
#include <cstdarg>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "TavrinMFALog.h"
#include "tavrin/platform/Plist.h"

inline constexpr const char* kTavrinMFAPreferencesDomain = "com.tavrin.macos.mfa";
inline constexpr const char* kTavrinMFAPreferencesFilePath = "/Library/Preferences/com.tavrin.macos.mfa.plist";
inline constexpr const char* kTavrinMFAPrivacyMarker = "[[TAVRIN_PRIVACY_SENSITIVE_7B8E42E4]]";
inline constexpr std::size_t kTavrinMFAMaxAttemptSequences = 1024;
inline constexpr std::size_t kTavrinMFAMaxMessageUnits = 32768;

// A level value: 1, 2 or 3, or nullopt when the value (null = absent) does not parse.
std::optional<long> TavrinMFAParseLogLevel(const tavrin::platform::PlistValue* value);

// The boolean reading of a preference or environment value (null = absent, false).
bool TavrinMFABoolValue(const tavrin::platform::PlistValue* value);

// The gate: writes the line when the current level reaches the level's threshold.
void TavrinMFALogVa(long level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// Builds and writes one line, with no gate.
void TavrinMFAWriteLogVa(long level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// A fresh descriptor on the log file opened by the file rule (created 0200 when missing), or -1.
int TavrinMFAOpenPreparedLogFile(void);

// True when the descriptor is a regular file with a single link and no permission for others.
bool TavrinMFALogFileDescriptorIsSafe(int fd);

namespace tavrin::log::detail {
// The last sequence number stored for an attempt, nullopt when it has no entry.
std::optional<unsigned long> attemptSequence(std::string_view attemptId);
std::size_t attemptSequenceCount();
}  // namespace tavrin::log::detail
