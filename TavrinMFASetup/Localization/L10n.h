#pragma once
// The application-wide localization facade. Its localizer is loaded once per process, on first use from
// any thread, and never reloaded.
#include <map>
#include <string>

#include <unicode/locid.h>

#include "L10nKey.h"
#include "LocalizedMessage.h"
#include "Localizer.h"

class L10n {
 public:
  L10n() = delete;

  static const Localizer& shared();

  static icu::Locale locale();
  static std::string localeIdentifier();

  static LocalizedContent content(L10nKey key, const std::map<std::string, std::string>& arguments = {});
  static LocalizedContent content(const LocalizedMessage& message);
  static std::string text(L10nKey key, const std::map<std::string, std::string>& arguments = {});
  static std::string text(const LocalizedMessage& message);

  // English whatever the user-interface language: for the command line and log counts.
  static std::string englishText(const LocalizedMessage& message);
};
