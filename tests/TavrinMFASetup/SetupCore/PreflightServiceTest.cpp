#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "InstallTestSupport.h"
#include "TavrinMFASetup/SetupCore/PreflightService.h"
#include "tests/TavrinMFASetup/standins/SetupStandins.h"

using tavrin::platform::PlistValue;
using tavrin::test::SetupTool;

namespace {
constexpr const char* kStock = "builtin:policy-banner,loginwindow:login,builtin:authenticate,loginwindow:done";
constexpr const char* kWithOurs = "builtin:policy-banner,loginwindow:login,TavrinMFA:authenticate,loginwindow:done";
}  // namespace

class SetupInstallPreflight : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"TAVRIN_STANDIN_SECURITY_MECHANISMS", "TAVRIN_STANDIN_SECURITY_EXIT",
                          "TAVRIN_STANDIN_SECURITY_STDERR"})
      unsetenv(v);
    root.makeParents("/tmp/x");
  }
  tavrin::test::TempSystemRoot root;
};

TEST_F(SetupInstallPreflight, FindsTheMechanismOnlyInASuccessfulRead) {
  struct Case {
    const char* name;
    bool tool;
    const char* mechanisms;
    const char* status;
    const char* stderrText;
    bool bundle;
    bool expectedMechanism;
    RecommendedAction expectedAction;
  };
  const Case cases[] = {
      {"fresh Mac", true, kStock, "0", nullptr, false, false, RecommendedAction::continueInstall},
      {"mechanism in the right", true, kWithOurs, "0", nullptr, false, true, RecommendedAction::cleanReinstall},
      {"tool failed", true, kWithOurs, "1", nullptr, false, false, RecommendedAction::continueInstall},
      {"only on standard error", true, kStock, "0", "TavrinMFA:authenticate", false, false,
       RecommendedAction::continueInstall},
      {"other letter case", true, "tavrinmfa:Authenticate", "0", nullptr, false, false,
       RecommendedAction::continueInstall},
      {"bundle without mechanism", true, kStock, "0", nullptr, true, false, RecommendedAction::cleanReinstall},
      {"no security tool", false, kWithOurs, "0", nullptr, false, false, RecommendedAction::continueInstall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root.path("/usr"));
    std::filesystem::remove_all(root.path("/Library"));
    if (c.tool) tavrin::test::installSetupTool(root, SetupTool::security);
    if (c.bundle) std::filesystem::create_directories(root.path(InstallerContract::currentBundlePath));
    setenv("TAVRIN_STANDIN_SECURITY_MECHANISMS", c.mechanisms, 1);
    setenv("TAVRIN_STANDIN_SECURITY_EXIT", c.status, 1);
    if (c.stderrText) setenv("TAVRIN_STANDIN_SECURITY_STDERR", c.stderrText, 1);
    else unsetenv("TAVRIN_STANDIN_SECURITY_STDERR");

    const PreflightState state = PreflightService().scan();
    EXPECT_EQ(state.hasMechanismInstalled, c.expectedMechanism);
    EXPECT_EQ(state.hasCurrentBundle, c.bundle);
    EXPECT_FALSE(state.hasUserPreferences);
    EXPECT_EQ(state.recommendedAction(), c.expectedAction);
  }
}

TEST_F(SetupInstallPreflight, ReadsOnlyUsableNonSecretSettings) {
  using D = PlistValue::Dict;
  struct Case { const char* name; D prefs; std::optional<ExistingPreferences> expected; };
  ExistingPreferences onlyKey;
  onlyKey.secretKeyPresent = true;
  ExistingPreferences traceOnly;
  traceOnly.logLevel = ConnectorLogLevel::trace;
  ExistingPreferences full;
  full.apiBaseURL = " https://api.tavrin.example/ ";
  full.failMode = FailMode::deny;
  full.offlineAuth = false;
  full.logLevel = ConnectorLogLevel::debug;
  full.debugTavrinRequests = true;
  full.enableSensitiveDataLogging = false;
  full.systemTokenPresent = true;
  full.secretKeyPresent = true;
  const Case cases[] = {
      {"empty URL and blank token", D{{"apiBaseURL", ""}, {"systemToken", " \n\t"}}, std::nullopt},
      {"only a secret key", D{{"secretKey", "k"}}, onlyKey},
      {"log level 0", D{{"logLevel", 0}}, std::nullopt},
      {"log level 4", D{{"logLevel", 4}}, std::nullopt},
      {"log level as text", D{{"logLevel", "3"}}, traceOnly},
      {"fail mode in other case", D{{"failMode", "Deny"}}, std::nullopt},
      {"unknown keys only", D{{"somethingElse", true}}, std::nullopt},
      {"everything", D{{"apiBaseURL", " https://api.tavrin.example/ "}, {"systemToken", "tok"}, {"secretKey", "key"},
                       {"failMode", "deny"}, {"offlineAuth", "no"}, {"logLevel", 2}, {"debugTavrinRequests", 1},
                       {"enableSensitiveDataLogging", false}},
       full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.writePlist(InstallerContract::userPreferencesPath, PlistValue(c.prefs), true);
    const PreflightState state = PreflightService().scan();
    EXPECT_TRUE(state.hasUserPreferences);
    EXPECT_EQ(state.existingPreferences, c.expected);
    if (state.existingPreferences) {
      EXPECT_FALSE(state.existingPreferences->systemToken.has_value());
      EXPECT_FALSE(state.existingPreferences->secretKey.has_value());
    }
  }
  EXPECT_EQ(install_test::setupLogText(root).find("tok"), std::string::npos);
}

TEST_F(SetupInstallPreflight, AnUnreadablePreferencesFileStillCountsAsPresent) {
  root.writeFile(InstallerContract::userPreferencesPath, "not a property list");
  const PreflightState state = PreflightService().scan();
  EXPECT_TRUE(state.hasUserPreferences);
  EXPECT_FALSE(state.existingPreferences.has_value());
  EXPECT_TRUE(state.isUpdate());
  EXPECT_EQ(state.recommendedAction(), RecommendedAction::continueInstall);
}

TEST_F(SetupInstallPreflight, LogsTheFindingsAndTheProfileKeysWithoutValues) {
  tavrin::test::installSetupTool(root, SetupTool::security);
  setenv("TAVRIN_STANDIN_SECURITY_MECHANISMS", kWithOurs, 1);
  root.writePlist(InstallerContract::managedPreferencesPath,
                  PlistValue(PlistValue::Dict{{"secretKey", "profile-secret-value"}, {"logLevel", 2},
                                              {"enabled", true}, {"zzOwnKey", "x"}}));
  const PreflightState state = PreflightService().scan();
  ASSERT_TRUE(state.managedPreferences.has_value());

  const std::string log = install_test::setupLogText(root);
  EXPECT_NE(log.find("[TavrinMFASetup INFO] preflight scan start\n"), std::string::npos);
  EXPECT_NE(log.find("[TavrinMFASetup INFO] preflight scan complete bundle=false userPrefs=false mechanism=true "
                     "recommendedAction=cleanReinstall\n"),
            std::string::npos);
  EXPECT_NE(log.find("[TavrinMFASetup INFO] configuration profile present runtimeKeys=enabled,logLevel "
                     "connectionSettings=true\n"),
            std::string::npos);
  EXPECT_EQ(log.find("profile-secret-value"), std::string::npos);
}
