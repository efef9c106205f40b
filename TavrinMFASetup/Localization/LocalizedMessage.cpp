/*
 * Converts text formats to and from their catalog names and builds user-facing messages with
 * tidied details.
 */
#include "LocalizedMessage.h"

#include <tavrin/platform/Strings.h>

std::optional<LocalizationTextFormat> localizationTextFormatFromRawValue(std::string_view raw) {
  if (raw == "plain") return LocalizationTextFormat::plain;
  if (raw == "markdown") return LocalizationTextFormat::markdown;
  return std::nullopt;
}

std::string_view rawValue(LocalizationTextFormat format) {
  return format == LocalizationTextFormat::markdown ? "markdown" : "plain";
}

UserFacingMessage::UserFacingMessage(LocalizedMessage s, std::optional<std::string> details) : summary(std::move(s)) {
  if (details) {
    // Details made only of whitespace end up absent, so testing for presence is enough before
    // showing them.
    std::string trimmed = tavrin::platform::trimWhitespaceAndNewlines(*details);
    if (!trimmed.empty()) technicalDetails = std::move(trimmed);
  }
}
