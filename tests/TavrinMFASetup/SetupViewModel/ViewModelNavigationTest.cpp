// State, navigation, skip rules and quit policy of the setup view model.
#include <regex>

#include "ViewModelFixture.h"

using namespace setup_vm_test;
using Screen = SetupViewModel::Screen;

namespace {

// Every setting is present, so in update mode each field is locked. The two secrets appear as
// presence flags without their values. Fail mode, offline authentication, log level and request
// debugging differ from the defaults, which makes an overlay visible in the input.
ExistingPreferences fullyInstalled() {
  ExistingPreferences e;
  e.apiBaseURL = "https://api.tavrin.example/";
  e.systemTokenPresent = true;
  e.secretKeyPresent = true;
  e.failMode = FailMode::deny;
  e.offlineAuth = false;
  e.logLevel = ConnectorLogLevel::debug;
  e.debugTavrinRequests = true;
  e.enableSensitiveDataLogging = false;
  return e;
}

}  // namespace

TEST_F(ViewModelTest, SetupViewModelStartsScanningAndShowsStatusOnceTheQueuedScanRan) {
  // Created without start(), which would drain the queue and hide the scanning state.
  model = SetupViewModel::create(services());
  EXPECT_EQ(model->screen(), Screen::scanning);
  EXPECT_EQ(preflight->scans, 0) << "the refresh is queued, not run inside construction";
  EXPECT_EQ(model->terminationPolicy(), SetupTerminationPolicy::allow);

  int notifications = 0;
  // Added after construction and before the drain, so the count can come only from the refresh.
  model->addObserver([&] { ++notifications; });
  backend->drainMain();

  EXPECT_EQ(preflight->scans, 1);
  EXPECT_EQ(model->screen(), Screen::status);
  EXPECT_GT(notifications, 0);
  EXPECT_EQ(model->input().apiBaseURL, setupProductionAPIBaseURL());
  const std::string log = setupLog();
  EXPECT_NE(log.find("INFO] GUI initialized manifestDefaultAPIURL channel=<none>"), std::string::npos) << log;
  EXPECT_NE(log.find("GUI preflight refresh start"), std::string::npos);
  EXPECT_NE(log.find("GUI preflight refresh complete action=continueInstall cleanReinstall=false"), std::string::npos);
}

TEST_F(ViewModelTest, SetupViewModelWithoutManifestWarnsAndLeavesTheURLEmpty) {
  // Must come before start(), because the manifest is loaded while the model is being set up.
  manifest.reset();
  start();
  EXPECT_EQ(model->input().apiBaseURL, "");
  EXPECT_NE(setupLog().find("WARN] GUI initialized without readable embedded manifest"), std::string::npos);
}

TEST_F(ViewModelTest, SetupViewModelApplicationVersionPrecedence) {
  struct Case {
    std::optional<std::string> argument;
    bool hasManifest;
    std::optional<std::string> bundle;
    std::string expected;
  };
  // Each row takes away the source that won the row before. With both a manifest and a bundle
  // version, the manifest's 2.4.0 wins over 3.0, and 1.0.0 is the last resort.
  const Case cases[] = {
      {"9.9.9", true, "3.0", "9.9.9"},
      {std::nullopt, true, "3.0", "2.4.0"},
      {std::nullopt, false, "3.0", "3.0"},
      {std::nullopt, false, std::nullopt, "1.0.0"},
  };
  for (const auto& c : cases) {
    manifest = c.hasManifest ? std::optional(testManifest()) : std::nullopt;
    bundleVersion = c.bundle;
    // The version is settled by create(), so the queue need not be drained.
    auto vm = SetupViewModel::create(services(), c.argument);
    EXPECT_EQ(vm->applicationVersion(), c.expected);
  }
}

// Which screen each navigation step leads to, for the skip rules of update mode.
TEST_F(ViewModelTest, SetupViewModelSkipRules) {
  struct Case {
    const char* name;
    bool update;  // a preferences file was found
    bool chooseClean;
    std::optional<ExistingPreferences> existing;
    std::optional<ManagedPreferences> managed;
    // The screens expected after each step. The steps run in one fixed sequence whatever screen is
    // showing, so backFromBypass is what goBackToForm() gives even when the model went straight
    // from status to the summary.
    Screen afterStatus, backFromBypass, afterBypass, backFromLogging, backFromSummary;
  };
  ExistingPreferences credentialsOnly;
  // A URL and both secrets lock the form screen and nothing else.
  credentialsOnly.apiBaseURL = "https://api.tavrin.example/";
  credentialsOnly.systemTokenPresent = credentialsOnly.secretKeyPresent = true;

  // The bypass screen is skipped only when both of its fields are locked. Here the fail mode comes
  // from the installed preferences and offlineAuth from the profile, so neither record is enough
  // alone.
  ExistingPreferences failModeAndCredentials = credentialsOnly;
  failModeAndCredentials.failMode = FailMode::deny;
  ManagedPreferences managedOffline;
  managedOffline.keys = {"offlineAuth"};
  managedOffline.offlineAuth = false;

  // One missing installed value reopens the logging screen, unless the profile supplies it, as
  // managedLogging does.
  ExistingPreferences allButLogging = fullyInstalled();
  allButLogging.logLevel.reset();
  ManagedPreferences managedLogging;
  managedLogging.keys = {"logLevel"};
  managedLogging.logLevel = ConnectorLogLevel::trace;

  // A URL of nothing but whitespace counts as not installed, so the form stays open although both
  // secrets are present.
  ExistingPreferences blankURL = fullyInstalled();
  blankURL.apiBaseURL = " \n";

  // In the row with the fail mode by update and offline by profile, the form and bypass screens
  // are locked and logging is open. Leaving status therefore lands on logging, and going back
  // finds nothing open before status. With every field locked, forward steps end at the summary
  // and backward steps at status.
  const Case cases[] = {
      {"first installation ignores locks", false, false, fullyInstalled(), managedOffline, Screen::form, Screen::form,
       Screen::logging, Screen::bypassMFA, Screen::logging},
      {"credentials locked", true, false, credentialsOnly, std::nullopt, Screen::bypassMFA, Screen::status,
       Screen::logging, Screen::bypassMFA, Screen::logging},
      {"fail mode by update, offline by profile", true, false, failModeAndCredentials, managedOffline, Screen::logging,
       Screen::status, Screen::logging, Screen::status, Screen::logging},
      {"every field locked", true, false, fullyInstalled(), std::nullopt, Screen::summary, Screen::status,
       Screen::summary, Screen::status, Screen::status},
      {"profile completes the logging locks", true, false, allButLogging, managedLogging, Screen::summary,
       Screen::status, Screen::summary, Screen::status, Screen::status},
      {"clean reinstall shows every screen", true, true, fullyInstalled(), managedLogging, Screen::form, Screen::form,
       Screen::logging, Screen::bypassMFA, Screen::logging},
      {"blank installed URL does not lock the form", true, false, blankURL, std::nullopt, Screen::form, Screen::form,
       Screen::summary, Screen::form, Screen::form},
      {"update without readable preferences", true, false, std::nullopt, std::nullopt, Screen::form, Screen::form,
       Screen::logging, Screen::bypassMFA, Screen::logging},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bundle and mechanism flags stay false, so clean reinstall is not recommended and has to
    // be chosen by hand where a case asks for it.
    preflight->state = PreflightState(false, c.update, false, c.existing, c.managed);
    // The reader is shared by all cases, and reads left from an earlier one would break the count
    // below.
    reader->pending.clear();
    start();
    if (c.chooseClean) model->selectCleanReinstall(true);

    model->continueFromStatus();
    if (model->isUpdateMode()) {
      ASSERT_EQ(reader->pending.size(), 1u);
      // Answers the read with the case's record, or with an empty one when there is none, and
      // reports no error. The drain then lets the model act on it before the screen is checked.
      reader->pending[0](c.existing.value_or(ExistingPreferences{}), nullptr);
      backend->drainMain();
    } else {
      EXPECT_TRUE(reader->pending.empty()) << "only an update reads the installed settings";
    }
    EXPECT_EQ(model->screen(), c.afterStatus);
    model->goBackToForm();
    EXPECT_EQ(model->screen(), c.backFromBypass);
    model->goToLogging();
    EXPECT_EQ(model->screen(), c.afterBypass);
    model->goBackToBypassMFA();
    EXPECT_EQ(model->screen(), c.backFromLogging);
    model->goBackToLogging();
    EXPECT_EQ(model->screen(), c.backFromSummary);
    // The summary and the status screen are reached directly in every case; the skip rules play no
    // part in these two steps.
    model->goToSummary();
    EXPECT_EQ(model->screen(), Screen::summary);
    model->goBackToStatus();
    EXPECT_EQ(model->screen(), Screen::status);
  }
}

TEST_F(ViewModelTest, SetupViewModelRecommendedCleanReinstallSelectsItAndKeepsTheUpdateCopy) {
  // The bundle flag makes clean reinstall the recommendation, and the model selects it without
  // being asked.
  preflight->state = PreflightState(true, true, false, fullyInstalled());
  start();
  EXPECT_TRUE(model->cleanReinstall());
  EXPECT_FALSE(model->isUpdateMode());
  // The clean copy holds the defaults, with none of the installed values, even though the scan
  // found them.
  EXPECT_EQ(model->input(), SetupInput(setupProductionAPIBaseURL(), "", "", FailMode::bypass, true,
                                       ConnectorLogLevel::normal, false, false));
  EXPECT_NE(setupLog().find("action=cleanReinstall cleanReinstall=true"), std::string::npos);

  // The update copy was filled from the scan in the meantime, so the installed deny and debug show
  // up at once, with no privileged read answered.
  model->selectCleanReinstall(false);
  EXPECT_TRUE(model->isUpdateMode());
  EXPECT_EQ(model->input().failMode, FailMode::deny);
  EXPECT_EQ(model->input().logLevel, ConnectorLogLevel::debug);
  EXPECT_FALSE(model->input().offlineAuth);
}

TEST_F(ViewModelTest, SetupViewModelSwitchingChoicesKeepsEachCopyAndDrivesTheQuitPolicy) {
  // Only the preferences flag is set, so the model starts in update mode with clean reinstall
  // unselected.
  preflight->state = PreflightState(false, true, false, fullyInstalled());
  start();
  ASSERT_FALSE(model->cleanReinstall());
  EXPECT_EQ(model->terminationPolicy(), SetupTerminationPolicy::allow);

  model->editInput([](SetupInput& in) { in.systemToken = "typed"; });
  EXPECT_EQ(model->terminationPolicy(), SetupTerminationPolicy::confirmDiscard);
  model->selectCleanReinstall(true);
  // The typed token belongs to the update copy and must not leak into the clean one, which still
  // has its default fail mode.
  EXPECT_EQ(model->input().systemToken, "");
  EXPECT_EQ(model->input().failMode, FailMode::bypass);
  model->editInput([](SetupInput& in) { in.secretKey = "clean-key"; });
  model->selectCleanReinstall(false);
  EXPECT_EQ(model->input().systemToken, "typed") << "edits of the update choice survive the switch";
  model->selectCleanReinstall(true);
  EXPECT_EQ(model->input().secretKey, "clean-key");
  model->selectCleanReinstall(false);

  // The policy compares values and does not remember that an edit took place. The clean copy still
  // holds "clean-key" at this point, yet quitting is allowed, so the copy that is not selected
  // does not count.
  model->editInput([](SetupInput& in) { in.systemToken = ""; });
  EXPECT_EQ(model->terminationPolicy(), SetupTerminationPolicy::allow) << "back where it started";
  model->selectCleanReinstall(true);
  EXPECT_EQ(model->terminationPolicy(), SetupTerminationPolicy::confirmDiscard) << "a single switch is a change";
  EXPECT_EQ(model->screen(), Screen::status);
}

TEST_F(ViewModelTest, SetupViewModelQuitPolicyOnProgressAndResult) {
  start();
  // Valid input is needed because install() refuses bad credentials before it reaches the
  // installer, and the progress screen would not appear.
  model->setInput(validInput());
  model->install();
  EXPECT_EQ(model->screen(), Screen::progress);
  EXPECT_EQ(model->terminationPolicy(), SetupTerminationPolicy::blockDuringInstallation);
  // The scripted installer never finishes by itself. This call ends the installation without an
  // error, and the drain lets the model move to the result.
  installer->completion(InstallResult{}, nullptr);
  backend->drainMain();
  EXPECT_EQ(model->screen(), Screen::result);
  EXPECT_EQ(model->terminationPolicy(), SetupTerminationPolicy::allow) << "unsaved input no longer matters";
}

TEST_F(ViewModelTest, SetupViewModelOverlayRules) {
  struct Case {
    const char* name;
    ExistingPreferences existing;
    SetupInput before;
    SetupInput expected;
  };
  // Differs from the defaults in its texts, log level and sensitive logging, so a value that was
  // wrongly reset would show.
  SetupInput typed("https://x/", "tok", "key", FailMode::bypass, true, ConnectorLogLevel::trace, false, true);

  // Sensitive logging is taken over only together with the trace level. Installed at debug, it
  // gives debug with the flag off; at trace, the flag stays on.
  ExistingPreferences sensitiveAtDebug;
  sensitiveAtDebug.logLevel = ConnectorLogLevel::debug;
  sensitiveAtDebug.enableSensitiveDataLogging = true;
  ExistingPreferences sensitiveAtTrace;
  sensitiveAtTrace.logLevel = ConnectorLogLevel::trace;
  sensitiveAtTrace.enableSensitiveDataLogging = true;
  // The blank URL is copied as it is, without trimming, although the skip rules treat it as
  // missing. The installed secrets are present here to show that "tok" and "key" stay in place.
  ExistingPreferences blankURLAndSecrets;
  blankURLAndSecrets.apiBaseURL = "  ";
  blankURLAndSecrets.systemToken = "installed-token";
  blankURLAndSecrets.secretKey = "installed-key";
  // Replaces three fields and leaves the rest: typed ends with deny, offline authentication off
  // and request debugging on, but keeps its URL, secrets and trace level.
  ExistingPreferences policy;
  policy.failMode = FailMode::deny;
  policy.offlineAuth = false;
  policy.debugTavrinRequests = true;

  const Case cases[] = {
      {"sensitive logging needs trace", sensitiveAtDebug, SetupInput(),
       SetupInput("", "", "", FailMode::bypass, true, ConnectorLogLevel::debug, false, false)},
      {"sensitive logging at trace", sensitiveAtTrace, SetupInput(),
       SetupInput("", "", "", FailMode::bypass, true, ConnectorLogLevel::trace, false, true)},
      {"absent values keep the input", ExistingPreferences{}, typed, typed},
      {"blank URL replaces unchanged; secrets never taken", blankURLAndSecrets, typed,
       SetupInput("  ", "tok", "key", FailMode::bypass, true, ConnectorLogLevel::trace, false, true)},
      {"policy values", policy, typed,
       SetupInput("https://x/", "tok", "key", FailMode::deny, false, ConnectorLogLevel::trace, true, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupInput input = c.before;
    // Changes its second argument in place, so each case works on a copy of its starting input.
    SetupViewModel::overlay(c.existing, input);
    EXPECT_EQ(input, c.expected);
  }
}

TEST_F(ViewModelTest, SetupViewModelEffectiveInputTakesProfileValuesOnly) {
  ManagedPreferences managed;
  // The keys name what the profile manages, and the values are set separately below. A managed
  // field needs both here.
  managed.keys = {"enableSensitiveDataLogging", "failMode"};
  managed.enableSensitiveDataLogging = true;
  managed.failMode = FailMode::deny;
  preflight->state = PreflightState(false, false, false, std::nullopt, managed);
  start();
  model->setInput(validInput());

  // The level is still normal, yet the managed flag comes through. The trace rule of overlay()
  // does not apply to profile values.
  SetupInput effective = model->effectiveInput();
  EXPECT_TRUE(effective.enableSensitiveDataLogging) << "the profile's value whatever the level";
  EXPECT_EQ(effective.failMode, FailMode::deny);
  EXPECT_EQ(effective.apiBaseURL, validInput().apiBaseURL);
  // The merge goes into a separate value, so the model's own input keeps what was typed.
  EXPECT_FALSE(model->input().enableSensitiveDataLogging);
  EXPECT_EQ(model->input().failMode, FailMode::bypass);
  // Managed locks hold in a first installation too, although the skip rules ignore them there.
  // Fields missing from the profile, such as offlineAuth, stay unlocked.
  EXPECT_TRUE(model->managedFieldLocks().failMode);
  EXPECT_FALSE(model->managedFieldLocks().offlineAuth);
}

TEST_F(ViewModelTest, SetupViewModelObserversCanBeRemoved) {
  start();
  int calls = 0;
  // The returned id is the handle for removing the observer later.
  auto id = model->addObserver([&] { ++calls; });
  model->goToSummary();
  // One navigation step notifies once, and does so during the call, with no drain needed.
  EXPECT_EQ(calls, 1);
  model->removeObserver(id);
  // This step changes the screen again, so the unchanged count shows that the observer is really
  // gone.
  model->goBackToStatus();
  EXPECT_EQ(calls, 1);
}
