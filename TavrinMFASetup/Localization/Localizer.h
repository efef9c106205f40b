#pragma once
// Catalog loading, language choice and lookup with named placeholders. Lookup never fails: a broken
// English catalog shows the keys, a missing or stale translation falls back to English, and a missing
// argument leaves its placeholder visible. Each such case writes one line to standard error.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <unicode/locid.h>

#include "L10nKey.h"
#include "LocalizedMessage.h"

struct LocalizationSourceEntry {
  std::string text;
  std::string context;
  std::optional<LocalizationTextFormat> format;
  std::optional<std::map<std::string, std::string>> arguments;
  std::optional<std::map<std::string, std::string>> fixedArguments;

  bool operator==(const LocalizationSourceEntry&) const = default;
};

struct LocalizationSourceCatalog {
  std::int64_t schemaVersion = 1;
  std::int64_t catalogRevision = 0;
  std::string sourceLocale = "en";
  std::vector<std::string> supportedLocales;
  std::optional<std::vector<std::string>> enabledLocales;
  std::map<std::string, LocalizationSourceEntry> strings;

  bool operator==(const LocalizationSourceCatalog&) const = default;
};

struct LocalizationTranslationCatalog {
  std::int64_t schemaVersion = 1;
  std::int64_t sourceRevision = 0;
  std::string locale;
  std::map<std::string, std::string> translations;

  bool operator==(const LocalizationTranslationCatalog&) const = default;
};

// Raised by the strict decoding entry point only.
struct LocalizationLoadingError {
  struct UnsupportedSchema {
    std::int64_t version;
    bool operator==(const UnsupportedSchema&) const = default;
  };
  struct LocaleMismatch {
    std::string expected;
    std::string actual;
    bool operator==(const LocaleMismatch&) const = default;
  };
  struct StaleTranslation {
    std::int64_t expected;
    std::int64_t actual;
    bool operator==(const StaleTranslation&) const = default;
  };
  std::variant<UnsupportedSchema, LocaleMismatch, StaleTranslation> value;

  bool operator==(const LocalizationLoadingError&) const = default;
};

// The catalog bytes were not JSON of the expected shape.
struct LocalizationDecodingError {
  std::string description;
  bool operator==(const LocalizationDecodingError&) const = default;
};

using LocalizationDecodeFailure = std::variant<LocalizationDecodingError, LocalizationLoadingError>;

// Where the catalogs live: the application bundle's resources directory.
struct LocalizationBundle {
  std::filesystem::path resourcesDirectory;

  // The bundle that holds the program's own code (the setup application's Resources).
  static LocalizationBundle main();
  // Path of "<name>.<extension>" directly in the resources directory when it is a regular file.
  std::optional<std::filesystem::path> pathForResource(std::string_view name, std::string_view extension) const;
};

class Localizer {
 public:
  static constexpr std::int64_t supportedSchemaVersion = 1;
  static constexpr const char* languageOverrideEnvironmentKey = "TAVRINMFASETUP_UI_LANGUAGE";

  using Environment = std::map<std::string, std::string>;

  // Never fails; see the header comment.
  static Localizer load();
  static Localizer load(const LocalizationBundle& bundle);
  static Localizer load(const LocalizationBundle& bundle, const Environment& environment);
  static Localizer load(const LocalizationBundle& bundle, const Environment& environment,
                        const std::vector<std::string>& preferredLanguages);

  // Strict: no environment override, no diagnostics. On failure returns nullopt and fills *failure when
  // given.
  static std::optional<Localizer> decode(std::string_view sourceData, const std::optional<std::string>& translationData,
                                         const std::vector<std::string>& preferredLanguages,
                                         LocalizationDecodeFailure* failure = nullptr);

  LocalizedContent content(const LocalizedMessage& message, bool useSource = false) const;
  std::string text(const LocalizedMessage& message, bool useSource = false) const;

  const std::string& localeIdentifier() const { return localeIdentifier_; }
  const LocalizationSourceCatalog& source() const { return source_; }
  const std::optional<LocalizationTranslationCatalog>& translation() const { return translation_; }
  icu::Locale locale() const;
  std::set<std::string> sourceKeys() const;

  // The process environment as a map.
  static Environment processEnvironment();
  // The user's preferred languages, best first, as language tags (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG).
  static std::vector<std::string> systemPreferredLanguages(const Environment& environment);

 private:
  Localizer(std::string localeIdentifier, LocalizationSourceCatalog source,
            std::optional<LocalizationTranslationCatalog> translation);

  std::string localeIdentifier_;
  LocalizationSourceCatalog source_;
  std::optional<LocalizationTranslationCatalog> translation_;
};

// Best matches of `available` for the ordered `preferences`, best first (empty when nothing fits).
std::vector<std::string> preferredLocalizations(const std::vector<std::string>& available,
                                                const std::vector<std::string>& preferences);

// The placeholder names of a text: "{name}" with an ASCII letter first, then letters, digits, underscores.
std::set<std::string> localizationPlaceholders(std::string_view text);
