#pragma once
// The plug-in's structured log writer: one event, one line in "/private/var/tmp/TavrinMFA.log".
// These functions are exported with C linkage and never report a failure to their caller.
#include <stdbool.h>
#include <stddef.h>

#include "tavrin/platform/Export.h"

#ifdef __cplusplus
#include <string>
#include <string_view>
extern "C" {
#endif

TAVRIN_EXPORT extern const char* const kTavrinMFALogFilePath;

// printf-style formats; the platform's "%@" is written "%s" here.
TAVRIN_EXPORT void TavrinMFALog(const char* format, ...) __attribute__((format(printf, 1, 2)));
TAVRIN_EXPORT void TavrinMFALogAtLevel(long level, const char* format, ...) __attribute__((format(printf, 2, 3)));
TAVRIN_EXPORT void TavrinMFALogAlways(const char* format, ...) __attribute__((format(printf, 1, 2)));
TAVRIN_EXPORT void TavrinMFALogMessage(const char* message);
TAVRIN_EXPORT void TavrinMFALogMessageAtLevel(long level, const char* message);
TAVRIN_EXPORT void TavrinMFALogMessageAlways(const char* message);

TAVRIN_EXPORT long TavrinMFACurrentLogLevel(void);
TAVRIN_EXPORT bool TavrinMFASensitiveDataLoggingEnabled(void);

// The text to put in a message in place of a sensitive value. Returns a malloc'd string the caller frees;
// C++ callers use tavrin::log::sensitiveString below.
TAVRIN_EXPORT char* TavrinMFALogSensitiveString(const char* value, const char* placeholder);

// Sets (non-empty) or clears (null or empty) the secret key whose forms are removed from every line.
TAVRIN_EXPORT void TavrinMFARegisterForbiddenSecretKey(const char* key);

#ifdef __cplusplus
}  // extern "C"

namespace tavrin::log {
std::string sensitiveString(std::string_view value, std::string_view placeholder);
// The line at `level` with no gate, for a caller that has just looked up the level itself.
void writeMessageUngated(long level, std::string message);
inline void messageAtLevel(long level, const std::string& message) {
  TavrinMFALogMessageAtLevel(level, message.c_str());
}
}  // namespace tavrin::log
#endif
