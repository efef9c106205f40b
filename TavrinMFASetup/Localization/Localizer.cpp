#include "Localizer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <unicode/localematcher.h>

#include <tavrin/platform/Json.h>
#include <tavrin/platform/Strings.h>

#include "tavrin/platform/Bundle.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace {

using tavrin::platform::Json;

// Unconditional and undeduplicated: one write per line so concurrent lookups never interleave.
void diagnose(std::string_view message) {
  std::string line = "[TavrinMFASetup Localization] ";
  line += message;
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. An error
  // other than EINTR drops the rest of the message, since there is no further place to report it.
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// An empty file gives an empty string, not nullopt, and is then rejected as invalid JSON.
std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// Strict member readers: a present member of the wrong type fails the whole decode; null counts as absent
// for optional members only.
struct Decoder {
  // Holds the first failure. Each catalog gets a new Decoder, so an old message cannot hide a
  // later one.
  std::string error;

  // Returns false so that a reader can record its reason and leave in one statement.
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  // The pointer refers into object and is valid only while that JSON value lives. A JSON null
  // comes back as a member, not as nullptr, so each reader decides what null means.
  static const Json* member(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
  }

  // Accepts a whole number in either spelling: 3 and 3.0 both give 3, while 3.5 and the string "3"
  // fail. On failure out is left as it was.
  bool integer(const Json& object, const char* name, std::int64_t& out) {
    const Json* v = member(object, name);
    if (!v) return fail(std::string("missing member ") + name);
    if (v->is_number_integer()) {
      // An unsigned value above 9223372036854775807 does not fit the signed result and would come
      // out as a different number.
      if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return fail(std::string("member out of range: ") + name);
      out = v->get<std::int64_t>();
      return true;
    }
    if (v->is_number_float()) {
      const double d = v->get<double>();
      // Converting a double outside the range of int64_t is undefined, so the bound stays a little
      // below 2^63, about 9.223e18. The finite test rules out infinity and NaN.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
        out = static_cast<std::int64_t>(d);
        return true;
      }
    }
    return fail(std::string("member is not an integer: ") + name);
  }

  bool string(const Json& object, const char* name, std::string& out) {
    const Json* v = member(object, name);
    if (!v) return fail(std::string("missing member ") + name);
    if (!v->is_string()) return fail(std::string("member is not a string: ") + name);
    out = v->get<std::string>();
    return true;
  }

  // An absent or null member is a success that leaves out alone, so callers pass in an empty
  // optional.
  bool optionalString(const Json& object, const char* name, std::optional<std::string>& out) {
    const Json* v = member(object, name);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return fail(std::string("member is not a string: ") + name);
    out = v->get<std::string>();
    return true;
  }

  // Takes the array itself, not the object around it, and appends, so out must start empty. After
  // a failure it can hold the items read so far.
  bool stringArray(const Json& value, const char* name, std::vector<std::string>& out) {
    if (!value.is_array()) return fail(std::string("member is not an array: ") + name);
    for (const auto& item : value) {
      if (!item.is_string()) return fail(std::string("array item is not a string: ") + name);
      out.push_back(item.get<std::string>());
    }
    return true;
  }

  bool stringMap(const Json& value, const char* name, std::map<std::string, std::string>& out) {
    if (!value.is_object()) return fail(std::string("member is not an object: ") + name);
    for (const auto& [k, item] : value.items()) {
      if (!item.is_string()) return fail(std::string("value is not a string in ") + name + ": " + k);
      out[k] = item.get<std::string>();
    }
    return true;
  }

  bool optionalStringMap(const Json& object, const char* name, std::optional<std::map<std::string, std::string>>& out) {
    const Json* v = member(object, name);
    if (!v || v->is_null()) return true;
    // Filled on the side, so out stays unset when one of the values is not a string.
    std::map<std::string, std::string> m;
    if (!stringMap(*v, name, m)) return false;
    out = std::move(m);
    return true;
  }

  // Text and context are required, the rest may be absent or null. An unknown format is an error
  // and not read as plain, and since source stops at the first bad entry, it rejects the whole
  // catalog.
  bool entry(const std::string& key, const Json& value, LocalizationSourceEntry& out) {
    if (!value.is_object()) return fail("entry is not an object: " + key);
    if (!string(value, "text", out.text) || !string(value, "context", out.context)) return false;
    std::optional<std::string> format;
    if (!optionalString(value, "format", format)) return false;
    if (format) {
      out.format = localizationTextFormatFromRawValue(*format);
      if (!out.format) return fail("unknown format for " + key + ": " + *format);
    }
    return optionalStringMap(value, "arguments", out.arguments) &&
           optionalStringMap(value, "fixedArguments", out.fixedArguments);
  }

  // The returned value owns the parsed data, so callers keep it while they use pointers from
  // member.
  std::optional<Json> object(std::string_view data) {
    auto json = tavrin::platform::parseJson(data);
    if (!json) {
      fail("not valid JSON");
      return std::nullopt;
    }
    if (!json->is_object()) {
      fail("top level is not an object");
      return std::nullopt;
    }
    return json;
  }

  // The schema version is only read here; load and decode compare it with the supported one.
  std::optional<LocalizationSourceCatalog> source(std::string_view data) {
    const auto json = object(data);
    if (!json) return std::nullopt;
    LocalizationSourceCatalog c;
    // stringArray appends, so entries already in the struct would otherwise stay in front of the
    // decoded ones.
    c.supportedLocales.clear();
    if (!integer(*json, "schemaVersion", c.schemaVersion) || !integer(*json, "catalogRevision", c.catalogRevision) ||
        !string(*json, "sourceLocale", c.sourceLocale))
      return std::nullopt;
    const Json* supported = member(*json, "supportedLocales");
    // The comma runs fail for its message and then yields nullopt as the return value.
    if (!supported) return fail("missing member supportedLocales"), std::nullopt;
    if (!stringArray(*supported, "supportedLocales", c.supportedLocales)) return std::nullopt;
    if (const Json* enabled = member(*json, "enabledLocales"); enabled && !enabled->is_null()) {
      std::vector<std::string> list;
      if (!stringArray(*enabled, "enabledLocales", list)) return std::nullopt;
      c.enabledLocales = std::move(list);
    }
    const Json* strings = member(*json, "strings");
    if (!strings) return fail("missing member strings"), std::nullopt;
    if (!strings->is_object()) return fail("member is not an object: strings"), std::nullopt;
    for (const auto& [key, value] : strings->items()) {
      LocalizationSourceEntry e;
      if (!entry(key, value, e)) return std::nullopt;
      c.strings[key] = std::move(e);
    }
    return c;
  }

  // Keys and placeholders are not compared with the source here. content does that for each
  // lookup, so one bad text does not cost the whole translation.
  std::optional<LocalizationTranslationCatalog> translation(std::string_view data) {
    const auto json = object(data);
    if (!json) return std::nullopt;
    LocalizationTranslationCatalog c;
    if (!integer(*json, "schemaVersion", c.schemaVersion) || !integer(*json, "sourceRevision", c.sourceRevision) ||
        !string(*json, "locale", c.locale))
      return std::nullopt;
    const Json* translations = member(*json, "translations");
    if (!translations) return fail("missing member translations"), std::nullopt;
    if (!stringMap(*translations, "translations", c.translations)) return std::nullopt;
    return c;
  }
};

// Keeps the enabled locales that are also supported, in the enabled order, and puts the source
// locale first if it is not among them. With source en, supported {en, de, fr} and enabled {de,
// it}, the result is {en, de}. Without an enabled list only the source locale remains.
std::vector<std::string> selectableLocales(const LocalizationSourceCatalog& source) {
  std::vector<std::string> selectable;
  for (const auto& id : source.enabledLocales.value_or(std::vector<std::string>{})) {
    if (std::find(source.supportedLocales.begin(), source.supportedLocales.end(), id) != source.supportedLocales.end())
      selectable.push_back(id);
  }
  if (std::find(selectable.begin(), selectable.end(), source.sourceLocale) == selectable.end())
    selectable.insert(selectable.begin(), source.sourceLocale);
  return selectable;
}

// The result is one of the selectable locales, because the fallback, the source locale, is in that
// list too.
std::string selectLocale(const LocalizationSourceCatalog& source, const std::vector<std::string>& preferences) {
  const auto matches = preferredLocalizations(selectableLocales(source), preferences);
  return matches.empty() ? source.sourceLocale : matches.front();
}

// Accepts language tags ("de-CH") and POSIX-style identifiers ("de_CH"); bogus when neither parses.
icu::Locale toIcuLocale(const std::string& identifier) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale tagged = icu::Locale::forLanguageTag(identifier, status);
  if (U_SUCCESS(status) && !tagged.isBogus()) return tagged;
  // This constructor has no status to check; a failure shows in isBogus.
  icu::Locale plain(identifier.c_str());
  return plain;
}

// Position and length count bytes and include the braces. The name excludes them and is a view
// into the scanned text, which must outlive the match.
struct PlaceholderMatch {
  std::size_t position;
  std::size_t length;
  std::string_view name;
};

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isNameChar(char c) { return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

// Leftmost, non-overlapping matches of \{([A-Za-z][A-Za-z0-9_]*)\}. The pattern is pure ASCII, so a byte
// scan over UTF-8 finds exactly the matches the expression would.
std::vector<PlaceholderMatch> placeholderMatches(std::string_view text) {
  std::vector<PlaceholderMatch> matches;
  // In "Hi {name}!" the brace is at 3 and j stops at the closing one at 8, which gives position 3,
  // length 6 and the name "name". The scan then resumes at 9.
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{' && i + 1 < text.size() && isAsciiLetter(text[i + 1])) {
      std::size_t j = i + 2;
      while (j < text.size() && isNameChar(text[j])) ++j;
      if (j < text.size() && text[j] == '}') {
        matches.push_back({i, j + 1 - i, text.substr(i + 1, j - i - 1)});
        i = j + 1;
        continue;
      }
    }
    // After a failed match the scan moves on by one byte, so a brace inside the failed part can
    // still start a match: "{a{b}" yields b.
    ++i;
  }
  return matches;
}

// An absent map counts as one without names, which lets content treat undeclared and empty
// arguments alike.
std::set<std::string> namesOf(const std::optional<std::map<std::string, std::string>>& m) {
  std::set<std::string> names;
  if (m)
    for (const auto& [k, v] : *m) names.insert(k);
  return names;
}

// Has no strings, so a lookup ends in the unknown-key branch of content and shows the key itself.
LocalizationSourceCatalog builtInFallbackCatalog() {
  LocalizationSourceCatalog c;
  c.schemaVersion = 1;
  c.catalogRevision = 0;
  c.sourceLocale = "en";
  c.supportedLocales = {"en"};
  c.enabledLocales = std::vector<std::string>{"en"};
  return c;
}

}  // namespace

std::vector<std::string> preferredLocalizations(const std::vector<std::string>& available,
                                                const std::vector<std::string>& preferences) {
  // Returns at most one entry, spelled as in available, so the caller can compare it with catalog
  // locales and build a file name from it. Identifiers ICU cannot read are skipped on both sides,
  // and no match gives an empty list.
  std::vector<icu::Locale> supported;
  std::vector<std::size_t> supportedIndex;  // into `available`, for the bogus ones skipped
  for (std::size_t i = 0; i < available.size(); ++i) {
    icu::Locale l = toIcuLocale(available[i]);
    if (l.isBogus()) continue;
    supported.push_back(l);
    // ICU answers with an index into supported, which shifts when an entry is skipped. If the
    // first of two available entries is bogus, the second has index 0 there but 1 in available.
    supportedIndex.push_back(i);
  }
  std::vector<icu::Locale> desired;
  for (const auto& p : preferences) {
    icu::Locale l = toIcuLocale(p);
    if (!l.isBogus()) desired.push_back(l);
  }
  if (supported.empty() || desired.empty()) return {};

  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::RangeIterator<std::vector<icu::Locale>::const_iterator> supportedIt(supported.cbegin(), supported.cend());
  // Without a default locale the matcher reports a missing match as index -1, so selectLocale can
  // apply its own fallback.
  icu::LocaleMatcher matcher =
      icu::LocaleMatcher::Builder().setSupportedLocales(supportedIt).setNoDefaultLocale().build(status);
  if (U_FAILURE(status)) return {};
  icu::Locale::RangeIterator<std::vector<icu::Locale>::const_iterator> desiredIt(desired.cbegin(), desired.cend());
  const icu::LocaleMatcher::Result result = matcher.getBestMatchResult(desiredIt, status);
  if (U_FAILURE(status) || result.getSupportedIndex() < 0) return {};
  return {available[supportedIndex[static_cast<std::size_t>(result.getSupportedIndex())]]};
}

// Being a set, the result ignores order and repetition, so two texts can be compared by the names
// they use.
std::set<std::string> localizationPlaceholders(std::string_view text) {
  std::set<std::string> names;
  for (const auto& m : placeholderMatches(text)) names.emplace(m.name);
  return names;
}

LocalizationBundle LocalizationBundle::main() {
  return {tavrin::platform::Bundle::main().resourcesDirectory()};
}

std::optional<std::filesystem::path> LocalizationBundle::pathForResource(std::string_view name,
                                                                         std::string_view extension) const {
  auto path = tavrin::platform::Bundle(resourcesDirectory.string()).pathForResource(name, extension);
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
  return std::filesystem::path(*path);
}

Localizer::Localizer(std::string localeIdentifier, LocalizationSourceCatalog source,
                     std::optional<LocalizationTranslationCatalog> translation)
    : localeIdentifier_(std::move(localeIdentifier)), source_(std::move(source)), translation_(std::move(translation)) {}

Localizer::Environment Localizer::processEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // Splits at the first "=", so a value may contain further ones: "A=b=c" gives the name A and
    // the value "b=c". Entries without the sign are skipped.
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// Order is preference: the LANGUAGE list comes first, then one of the locale variables.
// LANGUAGE="de_CH:fr" with LANG="de_DE.UTF-8" gives {de-CH, fr, de-DE}. A tag already in the list
// is not added again.
std::vector<std::string> Localizer::systemPreferredLanguages(const Environment& environment) {
  std::vector<std::string> languages;
  const auto add = [&](std::string_view value) {
    // "de_CH.UTF-8@euro" -> "de-CH"; the C and POSIX locales name no language.
    value = value.substr(0, value.find_first_of(".@"));
    if (value.empty() || value == "C" || value == "POSIX") return;
    std::string tag(value);
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (std::find(languages.begin(), languages.end(), tag) == languages.end()) languages.push_back(std::move(tag));
  };
  const auto get = [&](const char* name) -> std::string_view {
    const auto it = environment.find(name);
    return it == environment.end() ? std::string_view{} : std::string_view(it->second);
  };
  std::string_view list = get("LANGUAGE");
  // Empty items, as in "de::fr", reach add and are dropped there.
  while (!list.empty()) {
    const auto colon = list.find(':');
    add(list.substr(0, colon));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // Only the first variable with a value counts, even when it names no language: with LC_ALL=C
    // nothing is added and LANG is not consulted.
    if (const auto value = get(name); !value.empty()) {
      add(value);
      break;
    }
  }
  return languages;
}

Localizer Localizer::load() {
  const Environment env = processEnvironment();
  return load(LocalizationBundle::main(), env, systemPreferredLanguages(env));
}

Localizer Localizer::load(const LocalizationBundle& bundle) {
  const Environment env = processEnvironment();
  return load(bundle, env, systemPreferredLanguages(env));
}

// The given environment supplies only the language override here; the preferred languages come
// from the process environment.
Localizer Localizer::load(const LocalizationBundle& bundle, const Environment& environment) {
  return load(bundle, environment, systemPreferredLanguages(processEnvironment()));
}

Localizer Localizer::load(const LocalizationBundle& bundle, const Environment& environment,
                          const std::vector<std::string>& preferredLanguages) {
  // Problems with a catalog are not thrown but written to standard error. An unusable source gives
  // a Localizer that shows keys, an unusable translation one that shows source texts.
  std::optional<LocalizationSourceCatalog> source;
  if (const auto path = bundle.pathForResource("Localization-en", "json")) {
    if (const auto data = readFile(*path)) {
      Decoder decoder;
      source = decoder.source(*data);
      // A catalog with another schema version may still decode, so it has to be discarded
      // explicitly to reach the fallback below.
      if (source && source->schemaVersion != supportedSchemaVersion) source.reset();
    }
  }
  if (!source) {
    diagnose("English localization catalog is missing or invalid; localization keys will be displayed.");
    return Localizer("en", builtInFallbackCatalog(), std::nullopt);
  }

  std::vector<std::string> preferences = preferredLanguages;
  // A non-empty override replaces the whole preference list. If it matches no selectable locale,
  // the source locale is used, not the user's other languages.
  if (const auto it = environment.find(languageOverrideEnvironmentKey); it != environment.end() && !it->second.empty())
    preferences = {it->second};

  std::string selected = selectLocale(*source, preferences);
  // The source catalog already holds these texts, so no translation file is looked for.
  if (selected == source->sourceLocale) return Localizer(std::move(selected), std::move(*source), std::nullopt);

  std::optional<LocalizationTranslationCatalog> translation;
  if (const auto path = bundle.pathForResource("Localization-" + selected, "json")) {
    if (const auto data = readFile(*path)) {
      Decoder decoder;
      translation = decoder.translation(*data);
      // The revisions must be equal, not merely close: a translation made for revision 4 is
      // dropped once the source is at 5, since its texts may no longer say the same.
      if (translation && (translation->schemaVersion != supportedSchemaVersion || translation->locale != selected ||
                          translation->sourceRevision != source->catalogRevision))
        translation.reset();
    }
  }
  if (!translation)
    diagnose("Localization for '" + selected + "' is missing, invalid, or stale; English fallback will be used.");
  // The locale follows the selection even when the texts fall back to English.
  return Localizer(std::move(selected), std::move(*source), std::move(translation));
}

// Strict counterpart of load: the first problem ends it with nullopt and, if failure is not null,
// stores the reason there. On success the failure object is not written.
std::optional<Localizer> Localizer::decode(std::string_view sourceData, const std::optional<std::string>& translationData,
                                           const std::vector<std::string>& preferredLanguages,
                                           LocalizationDecodeFailure* failure) {
  const auto failWith = [&](LocalizationDecodeFailure f) -> std::optional<Localizer> {
    if (failure) *failure = std::move(f);
    return std::nullopt;
  };
  Decoder decoder;
  auto source = decoder.source(sourceData);
  if (!source) return failWith(LocalizationDecodingError{decoder.error});
  if (source->schemaVersion != supportedSchemaVersion)
    return failWith(LocalizationLoadingError{LocalizationLoadingError::UnsupportedSchema{source->schemaVersion}});

  std::string selected = selectLocale(*source, preferredLanguages);
  // Without translation data the selected locale is kept and the texts come from the source. If
  // the source locale is selected, translation data is ignored and not checked.
  if (!translationData || selected == source->sourceLocale)
    return Localizer(std::move(selected), std::move(*source), std::nullopt);

  Decoder translationDecoder;
  auto translation = translationDecoder.translation(*translationData);
  if (!translation) return failWith(LocalizationDecodingError{translationDecoder.error});
  if (translation->schemaVersion != supportedSchemaVersion)
    return failWith(LocalizationLoadingError{LocalizationLoadingError::UnsupportedSchema{translation->schemaVersion}});
  if (translation->locale != selected)
    return failWith(LocalizationLoadingError{LocalizationLoadingError::LocaleMismatch{selected, translation->locale}});
  if (translation->sourceRevision != source->catalogRevision)
    return failWith(LocalizationLoadingError{
        LocalizationLoadingError::StaleTranslation{source->catalogRevision, translation->sourceRevision}});
  return Localizer(std::move(selected), std::move(*source), std::move(translation));
}

// Problems are written to standard error and do not stop the lookup, so a caller gets something to
// show. An unknown key returns its own name as plain text. With useSource set, the translation is
// not looked at.
LocalizedContent Localizer::content(const LocalizedMessage& message, bool useSource) const {
  const std::string key(rawValue(message.key));
  const auto found = source_.strings.find(key);
  if (found == source_.strings.end()) {
    diagnose("Unknown localization key: " + key);
    return {key, LocalizationTextFormat::plain};
  }
  const LocalizationSourceEntry& entry = found->second;

  const std::set<std::string> placeholders = localizationPlaceholders(entry.text);
  std::set<std::string> declared = namesOf(entry.arguments);
  declared.merge(namesOf(entry.fixedArguments));
  // A mismatch is only reported; the lookup goes on with the placeholders found in the text, not
  // with the declared ones.
  if (placeholders != declared) diagnose("Source placeholder declaration mismatch for key: " + key);

  const std::string* chosen = &entry.text;
  if (!useSource && translation_) {
    if (const auto t = translation_->translations.find(key); t != translation_->translations.end()) {
      // A blank translation counts as not translated and falls back to the source without a
      // message.
      if (!tavrin::platform::trimWhitespaceAndNewlines(t->second).empty()) {
        // The names must be the same, though their order may differ. A lost or misspelt
        // placeholder would otherwise drop a value or show raw braces to the user.
        if (localizationPlaceholders(t->second) == placeholders)
          chosen = &t->second;
        else
          diagnose("Translation placeholder mismatch for key: " + key + "; using English.");
      }
    }
  }

  std::map<std::string, std::string> values = entry.fixedArguments.value_or(std::map<std::string, std::string>{});
  // Written over the fixed arguments, so the message wins when both give a name. Names the text
  // does not use have no effect.
  for (const auto& [name, value] : message.arguments) values[name] = value;

  std::vector<std::string> missing;
  for (const auto& name : placeholders)
    if (!values.contains(name)) missing.push_back(name);  // std::set iterates in ascending order
  if (!missing.empty()) {
    std::string line = "Missing localization arguments for key " + key + ": ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i) line += ", ";
      line += missing[i];
    }
    diagnose(line);
  }

  // One pass over the chosen text's own matches, so braces inside inserted values stay literal.
  std::string text;
  // Marks how far the chosen text has been transferred. For "Hi {name}!" with Ann as the name, "Hi
  // " and "Ann" are added, this becomes 9, and the last append adds "!".
  std::size_t copied = 0;
  for (const auto& m : placeholderMatches(*chosen)) {
    const auto value = values.find(std::string(m.name));
    // The mark is not moved here, so a later append carries the placeholder over unchanged, braces
    // included.
    if (value == values.end()) continue;
    text.append(*chosen, copied, m.position - copied);
    text += value->second;
    copied = m.position + m.length;
  }
  text.append(*chosen, copied, std::string::npos);
  // The format comes from the source entry even when the text is a translation, because
  // translations hold only strings.
  return {std::move(text), entry.format.value_or(LocalizationTextFormat::plain)};
}

std::string Localizer::text(const LocalizedMessage& message, bool useSource) const {
  return content(message, useSource).text;
}

// Follows the selected locale, so it can name a language whose texts have fallen back to the
// source.
icu::Locale Localizer::locale() const { return toIcuLocale(localeIdentifier_); }

// Lists the source catalog's keys whether translated or not; with the built-in fallback the set is
// empty.
std::set<std::string> Localizer::sourceKeys() const {
  std::set<std::string> keys;
  for (const auto& [k, v] : source_.strings) keys.insert(k);
  return keys;
}
