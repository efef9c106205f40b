#pragma once
// Message values that view models, errors and progress lists hold instead of display text.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "L10nKey.h"

enum class LocalizationTextFormat { plain, markdown };

// "plain" / "markdown"; nullopt for any other string.
std::optional<LocalizationTextFormat> localizationTextFormatFromRawValue(std::string_view raw);
std::string_view rawValue(LocalizationTextFormat format);

// A key plus its named placeholder values.
struct LocalizedMessage {
  L10nKey key;
  std::map<std::string, std::string> arguments;

  LocalizedMessage(L10nKey k, std::map<std::string, std::string> args = {})  // NOLINT: implicit from a key
      : key(k), arguments(std::move(args)) {}

  bool operator==(const LocalizedMessage&) const = default;
};

// A translated summary with optional technical details shown untranslated.
struct UserFacingMessage {
  LocalizedMessage summary;
  std::optional<std::string> technicalDetails;  // trimmed; never empty when present

  UserFacingMessage(LocalizedMessage s, std::optional<std::string> details = std::nullopt);

  bool operator==(const UserFacingMessage&) const = default;
};

// The result of a lookup.
struct LocalizedContent {
  std::string text;
  LocalizationTextFormat format = LocalizationTextFormat::plain;

  bool operator==(const LocalizedContent&) const = default;
};
