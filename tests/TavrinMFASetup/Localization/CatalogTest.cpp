// The catalogs that ship in the application's resources.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "TavrinMFASetup/Localization/L10nKey.h"
#include "TavrinMFASetup/Localization/Localizer.h"

namespace {

const LocalizationBundle kShipped{TAVRIN_SETUP_RESOURCES_DIR};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, which then shows up as a failed decode in the caller.
std::string readResource(const char* name) {
  std::ifstream in(kShipped.resourcesDirectory / name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An absent member and an empty one both give the empty set, so the comparisons below need not
// tell them apart.
std::set<std::string> names(const std::optional<std::map<std::string, std::string>>& m) {
  std::set<std::string> out;
  if (m)
    for (const auto& [k, v] : *m) out.insert(k);
  return out;
}

// The only keys the program passes arguments to, with their names.
const std::map<std::string, std::set<std::string>> kPassedArguments = {
    {"application_check.http_status", {"status"}},
    {"summary.profile.sets", {"keys"}},
    {"progress.running_package", {"packageName"}},
    {"setup_error.unsupported_contract", {"embedded", "supported"}},
    {"setup_error.unsupported_architecture", {"expected", "actual"}},
    {"setup_error.missing_package", {"packageName"}},
    {"setup_error.installer_failed", {"code"}},
};

// Words that German writes as English does.
const std::set<L10nKey> kSameInGerman = {L10nKey::commonOK, L10nKey::loggingNormalTitle, L10nKey::loggingDebugTitle,
                                         L10nKey::loggingTraceTitle};

}  // namespace

TEST(SetupL10nCatalog, EnglishDefinesExactlyEveryKeyWithTheArgumentsTheProgramPasses) {
  LocalizationDecodeFailure failure;
  // With "en" as the preference the source language is selected, so no translation has to be
  // supplied.
  const auto localizer = Localizer::decode(readResource("Localization-en.json"), std::nullopt, {"en"}, &failure);
  ASSERT_TRUE(localizer.has_value());

  std::set<std::string> expectedKeys;
  for (const auto key : allL10nKeys()) expectedKeys.emplace(rawValue(key));
  // Comparing whole sets fails in both directions: for a key that the catalog lacks and for a
  // catalog entry that no key uses.
  EXPECT_EQ(localizer->sourceKeys(), expectedKeys);

  for (const auto& [key, entry] : localizer->source().strings) {
    const auto passed = kPassedArguments.find(key);
    // A key without a row in kPassedArguments must declare no arguments, so giving a message a new
    // argument means changing the catalog and that table together.
    const std::set<std::string> expectedPassed = passed == kPassedArguments.end() ? std::set<std::string>{} : passed->second;
    EXPECT_EQ(names(entry.arguments), expectedPassed) << key;
    std::set<std::string> declared = names(entry.arguments);
    // The placeholders in the text must be exactly the passed names plus the fixed ones. A fixed
    // argument that the text does not use fails here just like an undeclared placeholder.
    declared.merge(names(entry.fixedArguments));
    EXPECT_EQ(localizationPlaceholders(entry.text), declared) << key;
    EXPECT_FALSE(entry.text.empty()) << key;
  }
}

TEST(SetupL10nCatalog, ShippedCatalogsLoadWithoutDiagnosticsAndGermanIsComplete) {
  // The capture spans both loads and all lookups, so a diagnostic from any of them fails the empty
  // comparison after the loop.
  testing::internal::CaptureStderr();
  // German is selected through the environment override and English through a regional preference,
  // "en-US", which has to resolve to "en".
  const Localizer german = Localizer::load(kShipped, {{"TAVRINMFASETUP_UI_LANGUAGE", "de"}}, {});
  const Localizer english = Localizer::load(kShipped, {}, {"en-US"});
  for (const auto key : allL10nKeys()) {
    // Gives every expected argument the value "X", since a missing one would write a diagnostic
    // into the capture.
    const auto args = [&] {
      std::map<std::string, std::string> a;
      if (auto it = kPassedArguments.find(std::string(rawValue(key))); it != kPassedArguments.end())
        for (const auto& name : it->second) a.try_emplace(name, "X");  // assigning trips GCC 12 -Wrestrict at -O3
      return a;
    }();
    const LocalizedMessage message(key, args);
    ASSERT_TRUE(german.translation().has_value());
    EXPECT_TRUE(german.translation()->translations.contains(std::string(rawValue(key)))) << rawValue(key);
    if (!kSameInGerman.contains(key)) {
      EXPECT_NE(german.text(message), english.text(message)) << rawValue(key) << " is still English";
    }
    // The second argument of text() asks for the source text, which must equal what the English
    // localizer shows.
    EXPECT_EQ(english.text(message), german.text(message, true));
    EXPECT_EQ(german.content(message).format, english.content(message).format);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(german.localeIdentifier(), "de");
  ASSERT_TRUE(german.translation().has_value());
  // Every key was found in the loop above, so an equal count also rules out surplus entries in the
  // German file.
  EXPECT_EQ(german.translation()->translations.size(), kL10nKeyCount);
  EXPECT_EQ(english.localeIdentifier(), "en");
  // English is the source language, so selecting it leaves no translation loaded.
  EXPECT_FALSE(english.translation().has_value());
}
