// Option types, the setup input, the preflight state and the setup errors.
#include <gtest/gtest.h>

#include <functional>

#include "TavrinMFASetup/SetupCore/PreflightState.h"
#include "TavrinMFASetup/SetupCore/SetupError.h"
#include "TavrinMFASetup/SetupCore/SetupInput.h"

namespace {

TEST(SetupModelOptions, FailModeRawValuesAreExact) {
  // Matching is exact, with no trimming and no case folding. "deny" parses, while "Bypass", "
  // deny" and "denied" give nullopt.
  const std::pair<const char*, std::optional<FailMode>> cases[] = {
      {"bypass", FailMode::bypass}, {"deny", FailMode::deny}, {"Bypass", std::nullopt},
      {" deny", std::nullopt},      {"", std::nullopt},       {"denied", std::nullopt}};
  for (const auto& [text, mode] : cases) EXPECT_EQ(FailModeFromRawValue(text), mode) << text;
  // The round trip catches a mode whose raw text does not parse back to itself. The two index
  // checks below it also pin the order of the array, with bypass first.
  for (FailMode m : kFailModeAllCases) EXPECT_EQ(FailModeFromRawValue(rawValue(m)), m);
  EXPECT_EQ(rawValue(kFailModeAllCases[0]), "bypass");
  EXPECT_EQ(rawValue(kFailModeAllCases[1]), "deny");
}

TEST(SetupModelOptions, LogLevelFromIntegerAcceptsOneToThree) {
  // 0 and 4 sit just outside the accepted range of 1 to 3, and the negative rows show that the
  // sign is not dropped before the check.
  const std::pair<std::int64_t, std::optional<ConnectorLogLevel>> cases[] = {
      {0, std::nullopt}, {1, ConnectorLogLevel::normal}, {2, ConnectorLogLevel::debug},
      {3, ConnectorLogLevel::trace}, {4, std::nullopt}, {-1, std::nullopt}, {INT64_MIN, std::nullopt}};
  for (const auto& [raw, level] : cases) EXPECT_EQ(ConnectorLogLevelFromRawValue(raw), level) << raw;
  // Collecting the raw values in array order checks the order and the length of the array in one
  // comparison.
  std::vector<std::int64_t> order;
  for (ConnectorLogLevel l : kConnectorLogLevelAllCases) order.push_back(rawValue(l));
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(SetupModelOptions, LenientLogLevelParse) {
  // Text parsing is looser than the integer form: surrounding whitespace is trimmed and case is
  // ignored, so " Trace\n" gives trace. A digit must still stand alone, so "01", "+2" and "3.0"
  // fail, which a general number parser would let through.
  const std::pair<const char*, std::optional<ConnectorLogLevel>> cases[] = {
      {"1", ConnectorLogLevel::normal},  {"normal", ConnectorLogLevel::normal}, {"DEBUG", ConnectorLogLevel::debug},
      {"2", ConnectorLogLevel::debug},   {" Trace\n", ConnectorLogLevel::trace}, {"\t3 ", ConnectorLogLevel::trace},
      {"01", std::nullopt},              {"+2", std::nullopt},                   {"3.0", std::nullopt},
      {"verbose", std::nullopt},         {"", std::nullopt},                     {"0", std::nullopt}};
  for (const auto& [text, level] : cases) EXPECT_EQ(parseConnectorLogLevel(text), level) << "'" << text << "'";
}

TEST(SetupModelOptions, RecommendedActionRawValues) {
  // Both actions must survive the trip to text and back. The mixed-case spelling is part of the
  // raw value, so the all-lowercase form is refused below.
  for (RecommendedAction a : {RecommendedAction::continueInstall, RecommendedAction::cleanReinstall})
    EXPECT_EQ(RecommendedActionFromRawValue(rawValue(a)), a);
  EXPECT_EQ(rawValue(RecommendedAction::cleanReinstall), "cleanReinstall");
  EXPECT_EQ(RecommendedActionFromRawValue("cleanreinstall"), std::nullopt);
}

TEST(SetupModelInput, DefaultEqualsTheDocumentedMemberwiseValues) {
  // The last two arguments are debugTavrinRequests and enableSensitiveDataLogging, in that order.
  // Both are bool, so swapping them would still compile.
  EXPECT_EQ(SetupInput(), SetupInput("", "", "", FailMode::bypass, true, ConnectorLogLevel::normal, false, false));
}

TEST(SetupModelInput, EveryFieldTakesPartInEquality) {
  const SetupInput base("https://h/", "tok", "key", FailMode::bypass, true, ConnectorLogLevel::normal, false, false);
  // Each row changes one field, so a failure names the field that equality skips. The token and
  // key rows also show that text is compared as typed: a trailing blank or a change of case makes
  // a different input. A new field of SetupInput needs a row here.
  const std::pair<const char*, std::function<void(SetupInput&)>> edits[] = {
      {"apiBaseURL", [](SetupInput& i) { i.apiBaseURL += "x"; }},
      {"systemToken trailing blank", [](SetupInput& i) { i.systemToken += " "; }},
      {"secretKey", [](SetupInput& i) { i.secretKey = "KEY"; }},
      {"failMode", [](SetupInput& i) { i.failMode = FailMode::deny; }},
      {"offlineAuth", [](SetupInput& i) { i.offlineAuth = false; }},
      {"logLevel", [](SetupInput& i) { i.logLevel = ConnectorLogLevel::trace; }},
      {"debugTavrinRequests", [](SetupInput& i) { i.debugTavrinRequests = true; }},
      {"enableSensitiveDataLogging", [](SetupInput& i) { i.enableSensitiveDataLogging = true; }},
  };
  for (const auto& [name, edit] : edits) {
    // Each edit starts from a new copy. With one shared copy, the first edit would keep the later
    // comparisons unequal and hide a skipped field.
    SetupInput changed = base;
    edit(changed);
    EXPECT_NE(changed, base) << name;
  }
}

TEST(SetupModelPreflight, UpdateAndRecommendationFromTheThreeFlags) {
  struct Case { bool bundle, prefs, mechanism, update; RecommendedAction action; };
  using RA = RecommendedAction;
  // The rows cover all eight combinations of the flags. Any flag makes an update, but only a
  // bundle or a mechanism calls for a clean reinstall. Preferences alone, as in {false, true,
  // false}, give an update that continues the install.
  const Case cases[] = {
      {false, false, false, false, RA::continueInstall}, {false, true, false, true, RA::continueInstall},
      {true, false, false, true, RA::cleanReinstall},    {false, false, true, true, RA::cleanReinstall},
      {true, true, false, true, RA::cleanReinstall},     {false, true, true, true, RA::cleanReinstall},
      {true, false, true, true, RA::cleanReinstall},     {true, true, true, true, RA::cleanReinstall},
  };
  for (const auto& c : cases) {
    const PreflightState s(c.bundle, c.prefs, c.mechanism);
    EXPECT_EQ(s.isUpdate(), c.update) << c.bundle << c.prefs << c.mechanism;
    EXPECT_EQ(s.recommendedAction(), c.action) << c.bundle << c.prefs << c.mechanism;
  }
}

TEST(SetupModelPreflight, PreferencesRecordsPlayNoPartInTheDecision) {
  // The records describe an installed token and a managed fail mode while all three flags are
  // false. The decision must follow the flags, so this still counts as a first installation.
  ExistingPreferences existing;
  existing.systemTokenPresent = true;
  ManagedPreferences managed;
  managed.keys = {"failMode"};
  managed.failMode = FailMode::deny;
  const PreflightState s(false, false, false, existing, managed);
  EXPECT_FALSE(s.isUpdate());
  EXPECT_EQ(s.recommendedAction(), RecommendedAction::continueInstall);

  // The records do count in equality. Leaving out either one, the managed record here or the
  // existing one in the next check, makes the states differ.
  EXPECT_NE(s, PreflightState(false, false, false, existing));
  EXPECT_NE(s, PreflightState(false, false, false, std::nullopt, managed));
  EXPECT_EQ(s, PreflightState(false, false, false, existing, managed));
}

TEST(SetupModelErrors, Descriptions) {
  // Credential messages are joined by a newline with none at the end, so an empty list gives an
  // empty text. The installer failure keeps its blank line even when there is no output, as the
  // -128 row shows.
  const std::pair<SetupError, const char*> cases[] = {
      {SetupError::invalidCredentials({}), ""},
      {SetupError::invalidCredentials({"a", "b"}), "a\nb"},
      {SetupError::unsupportedInstallerContract(2),
       "Embedded plugin artifact uses installerContractVersion 2, but this app supports only 1."},
      {SetupError::unsupportedInstallerContract(-3),
       "Embedded plugin artifact uses installerContractVersion -3, but this app supports only 1."},
      {SetupError::unsupportedHardwareArchitecture("arm64", "x86_64"),
       "This installer targets arm64, but this Mac is x86_64. Use the matching Tavrin MFA installer."},
      {SetupError::missingEmbeddedPackage("TavrinMFA.pkg"), "Embedded installer package is missing: TavrinMFA.pkg"},
      {SetupError::installerFailed(1, "x"), "Installer failed with exit code 1:\n\nx"},
      {SetupError::installerFailed(-128, ""), "Installer failed with exit code -128:\n\n"},
      {SetupError::shellLaunchFailed("no shell"), "no shell"},
      {SetupError::payloadWriteFailed("disk full"), "disk full"},
      {SetupError::manifestReadFailed("bad json"), "bad json"},
      {SetupError::missingEmbeddedManifest(), "EmbeddedPluginManifest.json is missing from the app bundle."},
  };
  // what() must carry the same text as description(), so code that catches a plain std::exception
  // shows the same message.
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.description(), text);
    EXPECT_STREQ(error.what(), text);
  }
  // Equality looks at the values inside an error as well as its kind: the same output with exit
  // code 1 and exit code 2 gives two different errors.
  EXPECT_EQ(SetupError::installerFailed(1, "x"), SetupError::installerFailed(1, "x"));
  EXPECT_NE(SetupError::installerFailed(1, "x"), SetupError::installerFailed(2, "x"));
}

}  // namespace
