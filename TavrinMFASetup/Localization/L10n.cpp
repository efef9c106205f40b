/*
 * Passes each call on to one shared Localizer, which the first call loads, so callers need neither
 * an instance nor a set-up step.
 */
#include "L10n.h"

const Localizer& L10n::shared() {
  // A function-local static gives the once-per-process, thread-safe first load.
  static const Localizer localizer = Localizer::load();
  return localizer;
}

icu::Locale L10n::locale() { return shared().locale(); }

std::string L10n::localeIdentifier() { return shared().localeIdentifier(); }

LocalizedContent L10n::content(L10nKey key, const std::map<std::string, std::string>& arguments) {
  return shared().content(LocalizedMessage(key, arguments));
}

LocalizedContent L10n::content(const LocalizedMessage& message) { return shared().content(message); }

std::string L10n::text(L10nKey key, const std::map<std::string, std::string>& arguments) {
  return shared().text(LocalizedMessage(key, arguments));
}

std::string L10n::text(const LocalizedMessage& message) { return shared().text(message); }

// The true argument makes Localizer skip the translation and use the source text, even when a
// translation is loaded.
std::string L10n::englishText(const LocalizedMessage& message) { return shared().text(message, true); }
