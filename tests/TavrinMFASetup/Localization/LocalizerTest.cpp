// Loading, language choice, translation acceptance, lookup and diagnostics, over small catalogs written
// into a temporary resources directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TavrinMFASetup/Localization/L10nKey.h"
#include "TavrinMFASetup/Localization/LocalizedMessage.h"
#include "TavrinMFASetup/Localization/Localizer.h"

namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Each diagnostic is expected as this prefix, the message and one newline. Tests compare the whole
// of standard error, so an extra line fails them as well.
const std::string kPrefix = "[TavrinMFASetup Localization] ";

std::string line(const std::string& message) { return kPrefix + message + "\n"; }

// A small source catalog: common.ok, common.cancel, and whatever a test adds.
ordered_json sourceCatalog() {
  // catalogRevision 3 is the number a translation must repeat as its sourceRevision. The entries
  // cover the main shapes: plain text, an argument supplied by the caller, and a markdown text
  // whose URL is a fixed argument held in the catalog itself. The values under "arguments" are
  // notes about the argument, not default values.
  return {{"schemaVersion", 1},
          {"catalogRevision", 3},
          {"sourceLocale", "en"},
          {"supportedLocales", {"en", "de"}},
          {"enabledLocales", {"en", "de"}},
          {"strings",
           {{"common.ok", {{"text", "OK"}, {"context", "button"}}},
            {"common.cancel", {{"text", "Cancel"}, {"context", "button"}}},
            {"application_check.http_status",
             {{"text", "HTTP status {status}."}, {"context", "c"}, {"arguments", {{"status", "code"}}}}},
            {"welcome.help",
             {{"text", "See [the guide]({url})."}, {"context", "c"}, {"format", "markdown"},
              {"fixedArguments", {{"url", "https://docs.example/"}}}}}}}};
}

ordered_json translationCatalog() {
  // Matches sourceCatalog() in revision, locale and placeholders, so it is accepted as it stands;
  // tests then spoil one thing at a time.
  return {{"schemaVersion", 1},
          {"sourceRevision", 3},
          {"locale", "de"},
          {"translations",
           {{"common.ok", "Gut"},
            {"common.cancel", "Abbrechen"},
            {"application_check.http_status", "HTTP-Status {status}."},
            {"welcome.help", "Siehe [Anleitung]({url})."}}}};
}

// Gives each test its own resources directory and records standard error per call. load() and
// lookUp() both overwrite stderr_, so a test has to check it before it makes the next call.
class SetupL10nLocalizer : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and
    // dir_ can be taken from it only afterwards.
    char pattern[] = "/tmp/tavrin-l10n-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code form reports a failed removal without throwing, so cleanup does not throw a
    // filesystem error out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void writeBytes(const std::string& name, const std::string& bytes) const {
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // a following load. Opening it truncates, so a second write replaces the earlier catalog.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  void write(const std::string& name, const ordered_json& json) const { writeBytes(name, json.dump()); }

  // Loads with the given environment and preferences, keeping what went to standard error.
  Localizer load(const Localizer::Environment& env, const std::vector<std::string>& preferred) {
    testing::internal::CaptureStderr();
    Localizer l = Localizer::load(LocalizationBundle{dir_}, env, preferred);
    stderr_ = testing::internal::GetCapturedStderr();
    return l;
  }

  // Looks a message up, keeping what went to standard error.
  LocalizedContent lookUp(const Localizer& l, const LocalizedMessage& m, bool useSource = false) {
    // Capture begins here rather than around the whole test, so diagnostics from loading and from
    // lookup can be checked separately.
    testing::internal::CaptureStderr();
    LocalizedContent c = l.content(m, useSource);
    stderr_ = testing::internal::GetCapturedStderr();
    return c;
  }

  fs::path dir_;
  std::string stderr_;
};

}  // namespace

TEST_F(SetupL10nLocalizer, LanguageChoice) {
  // A locale has to be both supported and enabled to be chosen, except the source language, which
  // stays selectable even when not enabled: with only "de" enabled, "en-GB" still yields "en". A
  // non-empty override is used in place of the preferences, and when nothing matches the result is
  // the source language.
  const struct {
    const char* name;
    ordered_json enabled;  // null: member absent
    ordered_json supported;
    Localizer::Environment env;
    std::vector<std::string> preferred;
    const char* expected;
  } cases[] = {
      {"preferences pick the translation", {"en", "de"}, {"en", "de"}, {}, {"de-DE", "en"}, "de"},
      {"first preference that matches wins", {"en", "de"}, {"en", "de"}, {}, {"fr", "de", "en"}, "de"},
      {"nothing matches: source", {"en", "de"}, {"en", "de"}, {}, {"fr", "ja"}, "en"},
      {"no preferences: source", {"en", "de"}, {"en", "de"}, {}, {}, "en"},
      {"override wins over preferences", {"en", "de"}, {"en", "de"}, {{"TAVRINMFASETUP_UI_LANGUAGE", "en"}}, {"de"}, "en"},
      {"override picks a regional match", {"en", "de"}, {"en", "de"}, {{"TAVRINMFASETUP_UI_LANGUAGE", "de-AT"}}, {"en"}, "de"},
      {"empty override uses preferences", {"en", "de"}, {"en", "de"}, {{"TAVRINMFASETUP_UI_LANGUAGE", ""}}, {"de"}, "de"},
      {"enabled absent: only the source", nullptr, {"en", "de"}, {}, {"de"}, "en"},
      {"enabled but not supported is never chosen", {"de", "xx"}, {"de"}, {}, {"xx"}, "en"},
      {"source not listed as enabled is still selectable", {"de"}, {"de"}, {}, {"en-GB", "de"}, "en"},
      {"supported but not enabled is never chosen", {"en"}, {"en", "de"}, {{"TAVRINMFASETUP_UI_LANGUAGE", "de"}}, {"de"}, "en"},
  };
  // Written once for all cases: they change the locale lists but not the catalog revision, so this
  // translation does not become stale.
  write("Localization-de.json", translationCatalog());
  for (const auto& c : cases) {
    ordered_json source = sourceCatalog();
    source["supportedLocales"] = c.supported;
    // Erasing the member tests real absence; an explicit null is a separate input, covered by
    // OptionalMembersMayBeNullOrAbsent.
    if (c.enabled.is_null())
      source.erase("enabledLocales");
    else
      source["enabledLocales"] = c.enabled;
    write("Localization-en.json", source);
    const Localizer l = load(c.env, c.preferred);
    EXPECT_EQ(l.localeIdentifier(), c.expected) << c.name;
    // A translation is present exactly when "de" was chosen, since the source language needs none.
    EXPECT_EQ(l.translation().has_value(), std::string(c.expected) == "de") << c.name;
    // Falling back to the source language because nothing matched is a normal outcome and writes
    // no diagnostic.
    EXPECT_EQ(stderr_, "") << c.name;
  }
}

TEST_F(SetupL10nLocalizer, TranslationOfAnUnselectedLocaleIsNeverRead) {
  write("Localization-en.json", sourceCatalog());
  writeBytes("Localization-de.json", "not json at all");  // would be diagnosed if it were read
  // The override "fr" matches nothing and the result is "en", although the preference "de" would
  // have matched: a non-empty override replaces the preferences instead of being tried before
  // them.
  const Localizer l = load({{"TAVRINMFASETUP_UI_LANGUAGE", "fr"}}, {"de"});
  EXPECT_EQ(l.localeIdentifier(), "en");
  EXPECT_EQ(stderr_, "");
}

TEST_F(SetupL10nLocalizer, RejectedTranslationFallsBackToEnglishButKeepsTheLocale) {
  const std::string diagnostic = line("Localization for 'de' is missing, invalid, or stale; English fallback will be used.");
  // Starts from a valid translation and replaces one member, so each case fails for a single
  // reason.
  const auto with = [](const char* member, ordered_json value) {
    ordered_json t = translationCatalog();
    t[member] = std::move(value);
    return t.dump();
  };
  const auto without = [](const char* member) {
    ordered_json t = translationCatalog();
    t.erase(member);
    return t.dump();
  };
  // The locale must be exactly "de": a file marked "de-DE" is rejected, although a user preference
  // of "de-DE" does select "de". The revision must be equal too, so 2 against the catalog's 3 is
  // stale.
  const struct {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
  } cases[] = {
      {"missing file", std::nullopt},
      {"stale by one revision", with("sourceRevision", 2)},
      {"regional locale", with("locale", "de-DE")},
      {"unsupported schema", with("schemaVersion", 2)},
      {"not JSON", std::string("{\"schemaVersion\": 1,")},
      {"translation not a string", with("translations", {{"common.ok", 1}})},
      {"missing locale", without("locale")},
  };
  write("Localization-en.json", sourceCatalog());
  for (const auto& c : cases) {
    // Clears the file left by the previous case, or the case without a file would read that one.
    // Removing a file that does not exist is no error.
    fs::remove(dir_ / "Localization-de.json");
    if (c.file) writeBytes("Localization-de.json", *c.file);
    const Localizer l = load({}, {"de"});
    // The same single line is written whatever the cause. Compare it before the lookUp() further
    // down, which replaces stderr_.
    EXPECT_EQ(stderr_, diagnostic) << c.name;
    // The chosen locale stays "de" even though the texts come out in English, so code that reads
    // the locale must not take it as proof that a translation is loaded.
    EXPECT_EQ(l.localeIdentifier(), "de") << c.name;
    EXPECT_EQ(std::string(l.locale().getLanguage()), "de") << c.name;
    EXPECT_FALSE(l.translation().has_value()) << c.name;
    EXPECT_EQ(lookUp(l, L10nKey::commonCancel).text, "Cancel") << c.name;
  }
}

TEST_F(SetupL10nLocalizer, BrokenEnglishCatalogShowsTheKeys) {
  const std::string loadLine =
      line("English localization catalog is missing or invalid; localization keys will be displayed.");
  // Replaces the whole common.ok entry and leaves the others valid, which shows that one malformed
  // entry makes the entire source catalog unusable.
  const auto withEntry = [](ordered_json entry) {
    ordered_json s = sourceCatalog();
    s["strings"]["common.ok"] = std::move(entry);
    return s.dump();
  };
  ordered_json schema2 = sourceCatalog();
  schema2["schemaVersion"] = 2;
  ordered_json noSupported = sourceCatalog();
  noSupported.erase("supportedLocales");
  const struct {
    const char* name;
    std::optional<std::string> file;
  } cases[] = {
      {"missing", std::nullopt},
      {"not JSON", std::string("[")},
      {"top-level array", std::string("[1]")},
      {"schema 2", schema2.dump()},
      {"missing supportedLocales", noSupported.dump()},
      {"unknown format", withEntry({{"text", "OK"}, {"context", "c"}, {"format", "html"}})},
      {"entry without context", withEntry({{"text", "OK"}})},
      {"argument note not a string", withEntry({{"text", "OK"}, {"context", "c"}, {"arguments", {{"a", 1}}}})},
  };
  // The German file is valid and "de" is requested throughout, so the "en" locale and the absent
  // translation below come from the broken source alone.
  write("Localization-de.json", translationCatalog());
  for (const auto& c : cases) {
    fs::remove(dir_ / "Localization-en.json");
    if (c.file) writeBytes("Localization-en.json", *c.file);
    const Localizer l = load({{"TAVRINMFASETUP_UI_LANGUAGE", "de"}}, {"de"});
    EXPECT_EQ(stderr_, loadLine) << c.name;
    EXPECT_EQ(l.localeIdentifier(), "en") << c.name;
    EXPECT_FALSE(l.translation().has_value()) << c.name;
    EXPECT_TRUE(l.sourceKeys().empty()) << c.name;
    // With no source entries a lookup returns the key's raw string as plain text, and it still
    // reports the key as unknown.
    EXPECT_EQ(lookUp(l, L10nKey::commonOK), (LocalizedContent{"common.ok", LocalizationTextFormat::plain})) << c.name;
    EXPECT_EQ(stderr_, line("Unknown localization key: common.ok")) << c.name;
  }
}

TEST_F(SetupL10nLocalizer, OptionalMembersMayBeNullOrAbsent) {
  ordered_json s = sourceCatalog();
  // A null list acts like an absent one: only the source language is enabled, so the preference
  // "de" ends at "en".
  s["enabledLocales"] = nullptr;
  s["strings"]["common.ok"] = {{"text", "OK"}, {"context", "c"}, {"format", nullptr}, {"arguments", nullptr}};
  // Members the decoder does not know are ignored, so an added one does not invalidate the
  // catalog.
  s["unknownMember"] = {{"ignored", true}};
  write("Localization-en.json", s);
  const Localizer l = load({}, {"de"});
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(l.localeIdentifier(), "en");
  EXPECT_EQ(lookUp(l, L10nKey::commonOK), (LocalizedContent{"OK", LocalizationTextFormat::plain}));
}

TEST_F(SetupL10nLocalizer, PlaceholderSubstitution) {
  // Each entry takes the place of common.ok. Declaring an argument supplies no value: "status"
  // declared with an empty note and not passed leaves {status} in the text and is reported.
  // Replacement is a single pass, so with a = "{b}" and b = "B" the text "{a}-{b}" becomes
  // "{b}-B". For {{name}} the inner pair is the placeholder and the outer braces remain, giving
  // {V}.
  const struct {
    const char* name;
    ordered_json entry;
    std::map<std::string, std::string> arguments;
    const char* expectedText;
    std::string expectedStderr;
  } cases[] = {
      {"value in place", {{"text", "HTTP {status}."}, {"context", "c"}, {"arguments", {{"status", ""}}}},
       {{"status", "404"}}, "HTTP 404.", ""},
      {"missing value stays visible", {{"text", "HTTP {status}."}, {"context", "c"}, {"arguments", {{"status", ""}}}},
       {}, "HTTP {status}.", line("Missing localization arguments for key common.ok: status")},
      {"missing names sorted", {{"text", "{b} then {a}"}, {"context", "c"}, {"arguments", {{"a", ""}, {"b", ""}}}},
       {}, "{b} then {a}", line("Missing localization arguments for key common.ok: a, b")},
      {"message argument beats fixed argument",
       {{"text", "[{x}]"}, {"context", "c"}, {"fixedArguments", {{"x", "fixed"}}}}, {{"x", "given"}}, "[given]", ""},
      {"fixed argument inserted verbatim",
       {{"text", "[{x}]"}, {"context", "c"}, {"fixedArguments", {{"x", "{y} & $1"}}}}, {}, "[{y} & $1]", ""},
      {"non-names stay literal, doubled braces keep the outer ones",
       {{"text", "{1x} {a b} {} {_a} {{name}}"}, {"context", "c"}, {"arguments", {{"name", ""}}}},
       {{"name", "V"}}, "{1x} {a b} {} {_a} {V}", ""},
      {"inserted values are not scanned again",
       {{"text", "{a}-{b}"}, {"context", "c"}, {"arguments", {{"a", ""}, {"b", ""}}}},
       {{"a", "{b}"}, {"b", "B"}}, "{b}-B", ""},
      {"repeated placeholder and unused argument",
       {{"text", "{a}{a}"}, {"context", "c"}, {"arguments", {{"a", ""}}}}, {{"a", "é"}, {"zz", "ignored"}}, "éé", ""},
      {"undeclared placeholder is reported and still substituted", {{"text", "{a}"}, {"context", "c"}},
       {{"a", "1"}}, "1", line("Source placeholder declaration mismatch for key: common.ok")},
      {"declared but unused is reported", {{"text", "plain"}, {"context", "c"}, {"arguments", {{"a", ""}}}},
       {}, "plain", line("Source placeholder declaration mismatch for key: common.ok")},
  };
  for (const auto& c : cases) {
    ordered_json s = sourceCatalog();
    s["strings"]["common.ok"] = c.entry;
    write("Localization-en.json", s);
    const Localizer l = load({}, {"en"});
    // Loading stays silent even for entries whose placeholders and declarations disagree; that
    // mismatch is reported when the entry is looked up.
    ASSERT_EQ(stderr_, "") << c.name;
    EXPECT_EQ(lookUp(l, LocalizedMessage(L10nKey::commonOK, c.arguments)).text, c.expectedText) << c.name;
    EXPECT_EQ(stderr_, c.expectedStderr) << c.name;
  }
}

TEST_F(SetupL10nLocalizer, DiagnosticsRepeatAtEveryLookup) {
  write("Localization-en.json", sourceCatalog());
  const Localizer l = load({}, {"en"});
  testing::internal::CaptureStderr();
  // The small catalog has no scanning.title entry, so each of the two lookups must write its own
  // line; nothing is remembered between them to suppress the second.
  l.text(L10nKey::scanningTitle);
  l.text(L10nKey::scanningTitle);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            line("Unknown localization key: scanning.title") + line("Unknown localization key: scanning.title"));
}

TEST_F(SetupL10nLocalizer, TranslationIsChosenPerEntry) {
  ordered_json t = translationCatalog();
  t["translations"]["common.ok"] = " \n\t";                                   // blank: English, silently
  t["translations"].erase("common.cancel");                                   // absent: English, silently
  t["translations"]["application_check.http_status"] = "Status {code}.";      // placeholder changed
  t["translations"]["welcome.help"] = " Siehe [Anleitung]({url}).\n";         // kept untrimmed
  write("Localization-en.json", sourceCatalog());
  write("Localization-de.json", t);
  const Localizer l = load({}, {"de"});
  // Flawed entries do not reject the file. The translation loads without a diagnostic, and each
  // lookup then decides between German and English for its own key.
  ASSERT_EQ(stderr_, "");
  ASSERT_TRUE(l.translation().has_value());

  EXPECT_EQ(lookUp(l, L10nKey::commonOK).text, "OK");
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(lookUp(l, L10nKey::commonCancel).text, "Cancel");
  EXPECT_EQ(stderr_, "");
  // The German text has {code} where the source has {status}. Since the names differ, the English
  // text is used and filled with 503, rather than showing a German sentence with an unfilled
  // placeholder.
  EXPECT_EQ(lookUp(l, LocalizedMessage(L10nKey::applicationCheckHTTPStatus, {{"status", "503"}})).text,
            "HTTP status 503.");
  EXPECT_EQ(stderr_, line("Translation placeholder mismatch for key: application_check.http_status; using English."));
  // The format comes from the source entry; fixed arguments fill the translation too.
  EXPECT_EQ(lookUp(l, L10nKey::welcomeHelp),
            (LocalizedContent{" Siehe [Anleitung](https://docs.example/).\n", LocalizationTextFormat::markdown}));
  EXPECT_EQ(stderr_, "");
  // The source flag bypasses the accepted German text, and the fixed URL is filled in the same
  // way.
  EXPECT_EQ(lookUp(l, L10nKey::welcomeHelp, true).text, "See [the guide](https://docs.example/).");
}

TEST_F(SetupL10nLocalizer, ValidTranslationTranslatesAndSourceFlagGivesEnglish) {
  write("Localization-en.json", sourceCatalog());
  write("Localization-de.json", translationCatalog());
  // "de-CH" is not listed in the catalog and resolves to "de".
  const Localizer l = load({}, {"de-CH"});
  EXPECT_EQ(stderr_, "");
  const LocalizedMessage status(L10nKey::applicationCheckHTTPStatus, {{"status", "404"}});
  // One message object serves both languages, since its arguments are applied to whichever text is
  // picked.
  EXPECT_EQ(l.text(status), "HTTP-Status 404.");
  EXPECT_EQ(l.text(status, true), "HTTP status 404.");
  EXPECT_EQ(l.text(L10nKey::commonOK), "Gut");
}

// Calls decode() on strings directly, without files, to see the exact reason for a failure where
// load() gives one general line.
TEST(SetupL10nDecode, StrictDecodingReportsWhatIsWrong) {
  const auto source = [](std::int64_t schema) {
    ordered_json s = sourceCatalog();
    s["schemaVersion"] = schema;
    return s.dump();
  };
  const auto translation = [](const char* member, ordered_json value) {
    ordered_json t = translationCatalog();
    t[member] = std::move(value);
    return t.dump();
  };
  using E = LocalizationLoadingError;
  // LocaleMismatch holds the expected locale first and the one found second; StaleTranslation
  // holds the source revision 3, then the translation's 2. The last case has both a wrong schema
  // and a wrong locale and must report the schema.
  const struct {
    const char* name;
    std::string source;
    std::optional<std::string> translation;
    LocalizationDecodeFailure expected;
  } cases[] = {
      {"source schema", source(2), std::nullopt, E{E::UnsupportedSchema{2}}},
      {"translation schema", source(1), translation("schemaVersion", 7), E{E::UnsupportedSchema{7}}},
      {"locale mismatch", source(1), translation("locale", "de-DE"), E{E::LocaleMismatch{"de", "de-DE"}}},
      {"stale", source(1), translation("sourceRevision", 2), E{E::StaleTranslation{3, 2}}},
      {"schema checked before locale", source(1),
       [] {
         ordered_json t = translationCatalog();
         t["schemaVersion"] = 0;
         t["locale"] = "fr";
         return t.dump();
       }(),
       E{E::UnsupportedSchema{0}}},
  };
  for (const auto& c : cases) {
    LocalizationDecodeFailure failure;
    // decode() hands its reason back through the failure argument and writes nothing itself.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Localizer::decode(c.source, c.translation, {"de"}, &failure).has_value()) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_EQ(failure, c.expected) << c.name;
  }

  // Three kinds of bad input: truncated JSON, valid JSON without the required members, and a
  // catalog whose opening brace is cut off. Each is tried as the source and then as the
  // translation beside a good source, and gives a decoding error instead of a loading error.
  for (const auto& bad : {std::string("{"), std::string("{}"), source(1).substr(1)}) {
    LocalizationDecodeFailure failure;
    EXPECT_FALSE(Localizer::decode(bad, std::nullopt, {"de"}, &failure).has_value()) << bad;
    EXPECT_TRUE(std::holds_alternative<LocalizationDecodingError>(failure)) << bad;
    EXPECT_FALSE(Localizer::decode(source(1), bad, {"de"}, &failure).has_value()) << bad;
    EXPECT_TRUE(std::holds_alternative<LocalizationDecodingError>(failure)) << bad;
  }
}

TEST(SetupL10nDecode, TranslationIsOnlyDecodedForATranslatedSelection) {
  const std::string source = sourceCatalog().dump();
  // With "en" selected the translation text is not parsed, so even invalid JSON there does no
  // harm.
  const auto english = Localizer::decode(source, std::string("not json"), {"en"});
  ASSERT_TRUE(english.has_value());
  EXPECT_EQ(english->localeIdentifier(), "en");
  EXPECT_FALSE(english->translation().has_value());

  // Passing no translation for "de" is not a failure here: the result has the locale "de" and no
  // translation. A missing file given to load() ends in the same state but is also reported.
  const auto untranslated = Localizer::decode(source, std::nullopt, {"de"});
  ASSERT_TRUE(untranslated.has_value());
  EXPECT_EQ(untranslated->localeIdentifier(), "de");
  EXPECT_FALSE(untranslated->translation().has_value());

  const auto german = Localizer::decode(source, translationCatalog().dump(), {"de"});
  ASSERT_TRUE(german.has_value());
  EXPECT_EQ(german->text(L10nKey::commonOK), "Gut");
}

TEST(SetupL10nMessage, UserFacingMessageTrimsItsDetails) {
  // Whitespace is removed at both ends and inner line breaks are kept. Details that are empty
  // after trimming become nullopt, so a reader needs no separate test for blank text.
  const struct {
    std::optional<std::string> details;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {std::string(""), std::nullopt},
      {std::string(" \n"), std::nullopt},
      {std::string("  x \n"), std::string("x")},
      {std::string("\tline 1\nline 2\r\n"), std::string("line 1\nline 2")},
  };
  for (const auto& c : cases) {
    const UserFacingMessage m(LocalizedMessage(L10nKey::setupErrorUnexpected), c.details);
    EXPECT_EQ(m.technicalDetails, c.expected) << c.details.value_or("<none>");
  }
  // Equality looks at the trimmed details, so " a " equals "a", while having details differs from
  // having none.
  EXPECT_EQ(UserFacingMessage(L10nKey::commonOK, " a "), UserFacingMessage(L10nKey::commonOK, "a"));
  EXPECT_NE(UserFacingMessage(L10nKey::commonOK, "a"), UserFacingMessage(L10nKey::commonOK));
  EXPECT_NE(LocalizedMessage(L10nKey::commonOK, {{"a", "1"}}), LocalizedMessage(L10nKey::commonOK, {{"a", "2"}}));
}

TEST(SetupL10nPreferredLanguages, FromTheLocaleEnvironment) {
  // LC_ALL beats LC_MESSAGES, which beats LANG. The encoding and the @ modifier are cut off and
  // the underscore becomes a hyphen, so "de_CH.UTF-8" gives "de-CH"; C and POSIX name no language.
  // LANGUAGE goes in front as a list: "de:en_GB::de" loses its empty part and the repeated "de",
  // then "fr-FR" from LANG follows.
  const struct {
    Localizer::Environment env;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {}},
      {{{"LANG", "de_CH.UTF-8"}}, {"de-CH"}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", "POSIX"}}, {}},
      {{{"LC_ALL", "fr_FR@euro"}, {"LC_MESSAGES", "it_IT"}, {"LANG", "de_DE"}}, {"fr-FR"}},
      {{{"LC_MESSAGES", "it_IT"}, {"LANG", "de_DE"}}, {"it-IT"}},
      {{{"LANGUAGE", "de:en_GB::de"}, {"LANG", "fr_FR.UTF-8"}}, {"de", "en-GB", "fr-FR"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Localizer::systemPreferredLanguages(c.env), c.expected);
}
