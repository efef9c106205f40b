// The asynchronous steps of the setup view model: privileged read, application check and installation,
// with scripted services completing on the manual backend.
#include <regex>

#include "TavrinMFASetup/Localization/L10n.h"
#include "TavrinMFASetup/SetupCore/PrivilegedPreferencesReader.h"
#include "ViewModelFixture.h"

using namespace setup_vm_test;
using Screen = SetupViewModel::Screen;

namespace {

// Leaves the two credential flags, offlineAuth and debugTavrinRequests untouched. Tests build on
// those gaps: without credentials the flow stops at the form, with them it reaches the bypass
// screen, and with all four filled in it goes straight to the summary.
ExistingPreferences installedWithoutCredentials() {
  ExistingPreferences e;
  e.apiBaseURL = "https://api.staging.tavrin.example/";
  e.failMode = FailMode::deny;
  e.logLevel = ConnectorLogLevel::trace;
  e.enableSensitiveDataLogging = true;
  return e;
}

}  // namespace

// Follows a read that succeeds: the scan yields nothing, Continue asks the reader, and the answer
// fills the input, locks the fields it found and picks the next screen in one turn of the main
// queue.
TEST_F(ViewModelTest, SetupViewModelPrivilegedReadSuccessOverlaysLocksAndMovesOn) {
  ExistingPreferences scanned;  // the unprivileged scan could not read the file
  preflight->state = PreflightState(false, true, false, scanned);
  start();
  model->continueFromStatus();
  // ASSERT rather than EXPECT, because the test indexes pending[0] below and would read past the
  // end if no request had been made.
  ASSERT_EQ(reader->pending.size(), 1u);
  EXPECT_EQ(model->screen(), Screen::status) << "waits for the administrator";

  ExistingPreferences read = installedWithoutCredentials();
  read.systemTokenPresent = read.secretKeyPresent = true;
  // The reader answers with a value and an exception pointer; a null pointer means no error. The
  // model acts on the answer from the main queue, so nothing below holds until drainMain has run.
  reader->pending[0](read, nullptr);
  backend->drainMain();

  EXPECT_TRUE(model->existingValuesLoaded());
  EXPECT_EQ(model->input().apiBaseURL, "https://api.staging.tavrin.example/");
  EXPECT_TRUE(model->input().enableSensitiveDataLogging);
  EXPECT_TRUE(model->updateFieldLocks().credentialsComplete());
  EXPECT_TRUE(model->updateFieldLocks().failMode);
  // The overlay changed the input, which would normally count as unsaved work. Closing needs no
  // confirmation only because the baseline moved along with it.
  EXPECT_EQ(model->terminationPolicy(), SetupTerminationPolicy::allow) << "the read values are the new baseline";
  // The form is skipped because the URL and both credentials are known. The flow still stops here,
  // before the summary, because offlineAuth and debugTavrinRequests were not in the read values.
  EXPECT_EQ(model->screen(), Screen::bypassMFA);
  EXPECT_NE(setupLog().find("INFO] GUI privileged preferences read complete"), std::string::npos);

  model->goBackToStatus();
  model->continueFromStatus();
  EXPECT_EQ(reader->pending.size(), 1u) << "read once per run";
  EXPECT_EQ(model->screen(), Screen::bypassMFA);
}

// Continue pressed again while the administrator prompt is up: still one read, and nothing but the
// installation's end leaves the progress screen.
TEST_F(ViewModelTest, SetupViewModelOnePrivilegedReadAtATimeAndProgressIsLeftOnlyByTheInstallation) {
  ExistingPreferences scanned;
  preflight->state = PreflightState(false, true, false, scanned);
  start();
  model->continueFromStatus();
  // The flag is set before continueFromStatus returns, not when the answer comes. That is what
  // lets the next two presses see a read in flight and do nothing.
  EXPECT_TRUE(model->isReadingExistingValues());
  model->continueFromStatus();
  model->continueFromStatus();
  ASSERT_EQ(reader->pending.size(), 1u) << "one administrator prompt";

  ExistingPreferences read = installedWithoutCredentials();
  read.systemTokenPresent = read.secretKeyPresent = true;
  read.offlineAuth = true;
  // A stored false counts as a known setting just as true does: locking depends on the value being
  // present. Without this line one setting would stay open and the flow would not jump to the
  // summary.
  read.debugTavrinRequests = false;
  reader->pending[0](read, nullptr);
  backend->drainMain();
  EXPECT_FALSE(model->isReadingExistingValues());
  ASSERT_EQ(model->screen(), Screen::summary) << "every setting locked by the update";

  model->install();
  ASSERT_EQ(model->screen(), Screen::progress);
  // A second call on the progress screen must neither hand over another payload nor write another
  // request line; the payload count and the log count below check the two separately.
  model->install();
  EXPECT_EQ(installer->payloads.size(), 1u) << "one installer";
  // The methods are called through member pointers, so they must share one signature and have no
  // overloads for auto to deduce a single type. Each is a legal move elsewhere and must leave the
  // progress screen as it is.
  for (auto move : {&SetupViewModel::goBackToStatus, &SetupViewModel::goBackToLogging, &SetupViewModel::goToSummary,
                    &SetupViewModel::continueFromStatus}) {
    (model.get()->*move)();
    EXPECT_EQ(model->screen(), Screen::progress);
  }
  const std::string log = setupLog();
  std::size_t requested = 0;
  // Counts the matches by restarting the search one character after the last hit; the loop ends
  // when find returns npos. A plain find would not notice a second request line.
  for (std::size_t at = log.find("GUI install requested"); at != std::string::npos;
       at = log.find("GUI install requested", at + 1)) {
    ++requested;
  }
  EXPECT_EQ(requested, 1u);
  // An installer result with a null error is a success, and its completion is what finally moves
  // the model from progress to result.
  installer->completion(InstallResult{}, nullptr);
  backend->drainMain();
  EXPECT_EQ(model->screen(), Screen::result);
}

// A read answered after the flow left the status screen changes neither the screen nor the baseline.
TEST_F(ViewModelTest, SetupViewModelLatePrivilegedReadIsIgnoredOffTheStatusScreen) {
  preflight->state = PreflightState(false, true, false, ExistingPreferences{});
  start();
  model->continueFromStatus();
  ASSERT_EQ(reader->pending.size(), 1u);
  model->goToSummary();  // as if another route had moved on
  // Makes the input differ from the baseline. If the late answer were adopted as a new baseline,
  // the policy below would no longer be confirmDiscard, so this edit is what makes that check
  // meaningful.
  model->editInput([](SetupInput& in) { in.systemToken = "typed"; });
  reader->pending[0](installedWithoutCredentials(), nullptr);
  backend->drainMain();
  EXPECT_EQ(model->screen(), Screen::summary);
  EXPECT_FALSE(model->existingValuesLoaded());
  // Dropping the answer must still end the reading state, since a Continue pressed while that
  // state is set is ignored.
  EXPECT_FALSE(model->isReadingExistingValues());
  EXPECT_EQ(model->terminationPolicy(), SetupTerminationPolicy::confirmDiscard) << "the baseline stayed";
}

// The update-or-clean choice stays open while the administrator prompt is up. The answer belongs to the
// update that asked for it: with a clean installation chosen by then it is dropped (the clean input, the
// locks and the screen stay), and the next Continue in update mode asks again.
TEST_F(ViewModelTest, SetupViewModelPrivilegedReadAppliesOnlyToTheUpdateThatAskedForIt) {
  preflight->state = PreflightState(false, true, false, ExistingPreferences{});
  start();
  model->continueFromStatus();
  ASSERT_EQ(reader->pending.size(), 1u);
  model->selectCleanReinstall(true);
  model->editInput([](SetupInput& in) { in.systemToken = "clean-token"; });
  // Copies taken after the token edit and before the answer, so the comparisons below show that
  // the dropped read changed neither the input nor the locks.
  const SetupInput clean = model->input();
  const UpdateFieldLocks locks = model->updateFieldLocks();
  ExistingPreferences read = installedWithoutCredentials();
  read.systemTokenPresent = read.secretKeyPresent = true;
  reader->pending[0](read, nullptr);
  backend->drainMain();
  EXPECT_EQ(model->input(), clean) << "nothing of the installed settings laid onto the clean input";
  EXPECT_EQ(model->updateFieldLocks(), locks);
  EXPECT_FALSE(model->existingValuesLoaded());
  EXPECT_FALSE(model->isReadingExistingValues());
  EXPECT_EQ(model->screen(), Screen::status);
  // A dropped answer is not reported as a completed read either, so the log agrees with
  // existingValuesLoaded.
  EXPECT_EQ(setupLog().find("GUI privileged preferences read complete"), std::string::npos);

  // Back on the update, away and back again while the second prompt is up: this answer applies.
  model->selectCleanReinstall(false);
  // The clean installation and the update each keep their own input. Switching back brings the
  // update's input back without the typed clean token's side leaking in, and without the URL from
  // the dropped answer.
  EXPECT_NE(model->input().apiBaseURL, read.apiBaseURL) << "the update's input kept what the scan gave it";
  model->continueFromStatus();
  // The list keeps answered requests, so its size is the total number of prompts and the new
  // request is at index 1.
  ASSERT_EQ(reader->pending.size(), 2u) << "asked again";
  model->selectCleanReinstall(true);
  model->selectCleanReinstall(false);
  reader->pending[1](read, nullptr);
  backend->drainMain();
  EXPECT_TRUE(model->existingValuesLoaded());
  EXPECT_EQ(model->input().apiBaseURL, read.apiBaseURL);
  EXPECT_TRUE(model->updateFieldLocks().credentialsComplete());
  EXPECT_EQ(model->screen(), Screen::bypassMFA);
  model->selectCleanReinstall(true);
  // The read has now been applied to the update, yet the clean side still holds exactly the
  // snapshot taken earlier. Applying it to both inputs would fail here.
  EXPECT_EQ(model->input(), clean);
}

// A failed read is not fatal: the model keeps what the scan found, logs a warning and goes on to
// the form, where the missing credentials can be typed.
TEST_F(ViewModelTest, SetupViewModelFailedPrivilegedReadContinuesWithTheScanAndAsksAgain) {
  preflight->state = PreflightState(false, true, false, installedWithoutCredentials());
  start();
  const SetupInput scanned = model->input();
  model->continueFromStatus();
  ASSERT_EQ(reader->pending.size(), 1u);
  setenv("TAVRINMFASETUP_LOG_LEVEL", "1", 1);
  // The detailed diagnostic goes to stderr, apart from the setup log, so the capture has to begin
  // before the answer is delivered and end after the main queue has run.
  testing::internal::CaptureStderr();
  // One error appears in two wordings. Code 1 with "denied" becomes scriptFailed(code: 1, message:
  // "denied") in the diagnostics and "(exit 1): denied" in the setup log.
  reader->pending[0](std::nullopt,
                     std::make_exception_ptr(PrivilegedReaderError(privileged_reader_error::scriptFailed{1, "denied"})));
  backend->drainMain();
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_NE(diagnostics.find("privileged preferences read failed: scriptFailed(code: 1, message: \"denied\")"),
            std::string::npos)
      << diagnostics;

  EXPECT_FALSE(model->existingValuesLoaded());
  EXPECT_EQ(model->input(), scanned);
  EXPECT_EQ(model->screen(), Screen::form);
  EXPECT_NE(setupLog().find("WARN] GUI privileged preferences read failed: Could not read existing preferences (exit 1): denied"),
            std::string::npos)
      << setupLog();

  model->goBackToStatus();
  model->continueFromStatus();
  // Only a successful read is remembered for the run. After a failure the values are still not
  // loaded, so the next Continue from the status screen makes a second request.
  EXPECT_EQ(reader->pending.size(), 2u);
}

TEST_F(ViewModelTest, SetupViewModelApplicationCheckSuccessMovesOnWithTheSnapshot) {
  start("7.1.0");
  model->setInput(validInput());
  model->continueFromStatus();
  ASSERT_EQ(model->screen(), Screen::form);

  model->goToBypassMFA();
  EXPECT_TRUE(model->isCheckingApplication());
  model->goToBypassMFA();
  ASSERT_EQ(checker->calls.size(), 1u) << "a second Continue during a check does nothing";
  // The checker gets the input as it was when the check began. The model can compare against it
  // later, which is what the test with an edit during the check relies on.
  EXPECT_EQ(checker->calls[0].input, validInput());
  EXPECT_EQ(checker->calls[0].appVersion, "7.1.0");
  EXPECT_EQ(checker->calls[0].params, ApplicationCheckContext::params(false));

  // Here nullopt means no error, so the check passed. The reader and the installer work the other
  // way round: for them nullopt is a missing value and, even with a null error, a failure.
  checker->calls[0].completion(std::nullopt);
  EXPECT_EQ(model->screen(), Screen::form) << "the answer hops to the main queue";
  backend->drainMain();
  EXPECT_EQ(model->screen(), Screen::bypassMFA);
  EXPECT_FALSE(model->isCheckingApplication());
  EXPECT_NE(setupLog().find("INFO] GUI application check succeeded"), std::string::npos);
}

TEST_F(ViewModelTest, SetupViewModelApplicationCheckAnsweredAfterAnEditLeadsNowhere) {
  start();
  model->setInput(validInput());
  model->continueFromStatus();
  model->goToBypassMFA();
  ASSERT_EQ(checker->calls.size(), 1u);
  // One added character is enough to make the running check describe credentials that are no
  // longer in the form. Its success must then not open the next screen.
  model->editInput([](SetupInput& in) { in.systemToken += "x"; });

  checker->calls[0].completion(std::nullopt);
  backend->drainMain();
  EXPECT_EQ(model->screen(), Screen::form);
  // The check still ends although its answer is discarded; otherwise the second-Continue guard
  // would block a check of the edited credentials.
  EXPECT_FALSE(model->isCheckingApplication());
  EXPECT_EQ(setupLog().find("GUI application check succeeded"), std::string::npos);
}

TEST_F(ViewModelTest, SetupViewModelApplicationCheckFailureShowsItsMessage) {
  start();
  model->setInput(validInput());
  model->continueFromStatus();
  model->goToBypassMFA();
  ASSERT_EQ(checker->calls.size(), 1u);
  // The status travels as a number and is shown as text: 503 in the error becomes the message
  // parameter status = "503".
  checker->calls[0].completion(ApplicationCheckError(ApplicationCheckError::unexpectedHTTPStatus{503}));
  backend->drainMain();

  ASSERT_TRUE(model->applicationCheckError());
  EXPECT_EQ(*model->applicationCheckError(),
            UserFacingMessage(LocalizedMessage(L10nKey::applicationCheckHTTPStatus, {{"status", "503"}})));
  EXPECT_EQ(model->screen(), Screen::form);
  EXPECT_FALSE(model->isCheckingApplication());
  EXPECT_NE(setupLog().find("WARN] GUI application check failed"), std::string::npos);

  // The message describes the credentials that were checked, so it is cleared as soon as they
  // change, without waiting for another check.
  model->credentialsDidChange();
  EXPECT_FALSE(model->applicationCheckError());
}

TEST_F(ViewModelTest, SetupViewModelApplicationCheckSkippedForInvalidInputAndInUpdateMode) {
  start();
  // Validation comes before the check, so empty input does not reach the checker and the model
  // does not enter the checking state.
  model->setInput(SetupInput());
  model->goToBypassMFA();
  EXPECT_TRUE(checker->calls.empty());
  EXPECT_FALSE(model->isCheckingApplication());

  ExistingPreferences installed;
  installed.apiBaseURL = "https://api.tavrin.example/";
  preflight->state = PreflightState(false, true, false, installed);
  start();
  // The installed settings have a URL but no credentials, so both must be typed before the update
  // can leave the form.
  model->editInput([](SetupInput& in) {
    in.systemToken = "t";
    in.secretKey = "k";
  });
  model->goToBypassMFA();
  EXPECT_TRUE(checker->calls.empty()) << "an update keeps the installed application";
  EXPECT_EQ(model->screen(), Screen::bypassMFA);
}

// Fixes which message each check error turns into. Server text is trimmed before it becomes the
// detail: "  Tenant disabled \n" gives "Tenant disabled", while " " trims to nothing and gives the
// generic message with no detail at all.
TEST(SetupViewModelMessages, ApplicationCheckErrorTable) {
  using E = ApplicationCheckError;
  struct Case {
    ApplicationCheckError error;
    UserFacingMessage expected;
  };
  const Case cases[] = {
      {E::unexpectedHTTPStatus{503}, UserFacingMessage(LocalizedMessage(L10nKey::applicationCheckHTTPStatus, {{"status", "503"}}))},
      {E::apiError{"  Tenant disabled \n"}, UserFacingMessage(L10nKey::applicationCheckGeneric, "Tenant disabled")},
      {E::apiError{" "}, UserFacingMessage(L10nKey::applicationCheckGeneric)},
      {E::invalidAPIURL{}, UserFacingMessage(L10nKey::applicationCheckInvalidURL)},
      {E::requestEncodingFailed{}, UserFacingMessage(L10nKey::applicationCheckRequestEncoding)},
      {E::connectionFailed{}, UserFacingMessage(L10nKey::applicationCheckConnection)},
      {E::timedOut{}, UserFacingMessage(L10nKey::applicationCheckTimeout)},
      {E::invalidResponse{}, UserFacingMessage(L10nKey::applicationCheckInvalidResponse)},
      {E::invalidResponseSignature{}, UserFacingMessage(L10nKey::applicationCheckInvalidSignature)},
      {E::invalidSystemToken{}, UserFacingMessage(L10nKey::applicationCheckInvalidSystemToken)},
      {E::invalidSecretKey{}, UserFacingMessage(L10nKey::applicationCheckInvalidSecretKey)},
      {E::unsupportedVersion{}, UserFacingMessage(L10nKey::applicationCheckUnsupportedVersion)},
  };
  for (const auto& c : cases) EXPECT_EQ(applicationCheckErrorMessage(c.error), c.expected);
}

// The mapping takes an exception pointer, so it must cope with exceptions that are not SetupError:
// a runtime_error falls to the unexpected message with its what() text as detail. Numbers become
// text parameters, -128 as "-128", and several credential issues are joined by newlines, "a" and
// "b" as "a\nb". The supported contract "1" is supplied by the mapping, as the error carries only
// the 2.
TEST(SetupViewModelMessages, SetupErrorTable) {
  struct Case {
    std::exception_ptr error;
    UserFacingMessage expected;
  };
  const Case cases[] = {
      {std::make_exception_ptr(SetupError::invalidCredentials({"a", "b"})),
       UserFacingMessage(L10nKey::setupErrorInvalidCredentials, "a\nb")},
      {std::make_exception_ptr(SetupError::unsupportedInstallerContract(2)),
       UserFacingMessage(LocalizedMessage(L10nKey::setupErrorUnsupportedContract, {{"embedded", "2"}, {"supported", "1"}}))},
      {std::make_exception_ptr(SetupError::unsupportedHardwareArchitecture("arm64", "x86_64")),
       UserFacingMessage(
           LocalizedMessage(L10nKey::setupErrorUnsupportedArchitecture, {{"expected", "arm64"}, {"actual", "x86_64"}}))},
      {std::make_exception_ptr(SetupError::missingEmbeddedPackage("TavrinMFA.pkg")),
       UserFacingMessage(LocalizedMessage(L10nKey::setupErrorMissingPackage, {{"packageName", "TavrinMFA.pkg"}}))},
      {std::make_exception_ptr(SetupError::installerFailed(-128, "cancelled")),
       UserFacingMessage(LocalizedMessage(L10nKey::setupErrorInstallerFailed, {{"code", "-128"}}), "cancelled")},
      {std::make_exception_ptr(SetupError::shellLaunchFailed("no tool")),
       UserFacingMessage(L10nKey::setupErrorShellLaunchFailed, "no tool")},
      {std::make_exception_ptr(SetupError::payloadWriteFailed("disk full")),
       UserFacingMessage(L10nKey::setupErrorPayloadWriteFailed, "disk full")},
      {std::make_exception_ptr(SetupError::manifestReadFailed("bad json")),
       UserFacingMessage(L10nKey::setupErrorManifestReadFailed, "bad json")},
      {std::make_exception_ptr(SetupError::missingEmbeddedManifest()), UserFacingMessage(L10nKey::setupErrorMissingManifest)},
      {std::make_exception_ptr(std::runtime_error("runner broke")), UserFacingMessage(L10nKey::setupErrorUnexpected, "runner broke")},
  };
  for (const auto& c : cases) EXPECT_EQ(setupErrorResultMessage(c.error), c.expected);
}

TEST_F(ViewModelTest, SetupViewModelInstallWithInvalidInputShowsTheIssuesWithoutRunning) {
  start();
  model->setInput(SetupInput());
  model->install();

  EXPECT_TRUE(installer->payloads.empty());
  EXPECT_EQ(model->screen(), Screen::result);
  EXPECT_FALSE(model->installSucceeded());
  // The order matters, because the details are compared as one string: URL, token, then key, one
  // per line. The three entries match errorCount=3 in the log.
  const std::string details = L10n::text(L10nKey::validationAPIURLRequired) + "\n" +
                              L10n::text(L10nKey::validationSystemTokenRequired) + "\n" +
                              L10n::text(L10nKey::validationSecretKeyRequired);
  ASSERT_TRUE(model->resultMessage());
  EXPECT_EQ(*model->resultMessage(), UserFacingMessage(L10nKey::setupErrorInvalidCredentials, details));
  EXPECT_NE(setupLog().find("WARN] GUI install validation failed errorCount=3"), std::string::npos);
}

TEST_F(ViewModelTest, SetupViewModelInstallBeforeTheScanReportsTheMissingPreflight) {
  // Builds the model without start(), so no preflight state exists. The input is valid to make the
  // missing scan the only reason the installation can stop.
  model = SetupViewModel::create(services());
  model->setInput(validInput());
  model->install();
  EXPECT_TRUE(installer->payloads.empty());
  EXPECT_EQ(model->screen(), Screen::result);
  EXPECT_EQ(*model->resultMessage(), UserFacingMessage(L10nKey::setupErrorPreflightMissing));
  EXPECT_NE(setupLog().find("ERROR] GUI install aborted: preflight state missing"), std::string::npos);
}

TEST_F(ViewModelTest, SetupViewModelFreshInstallPayloadAndSuccess) {
  start();
  ASSERT_FALSE(model->cleanReinstall());
  // The edit below does not touch the URL, so the payload must carry the manifest's default.
  const std::string defaultURL = manifest->defaultAPIURL();
  model->editInput([](SetupInput& in) {
    // Pasted whitespace is removed on the way to the payload: "\ttoken-1 " arrives as "token-1"
    // and "key-1\n" as "key-1".
    in.systemToken = "\ttoken-1 ";
    in.secretKey = "key-1\n";
    in.offlineAuth = false;
    in.debugTavrinRequests = true;
  });
  model->install();

  ASSERT_EQ(installer->payloads.size(), 1u);
  const BootstrapPayload& p = installer->payloads[0];
  EXPECT_EQ(p.apiBaseURL, defaultURL);
  EXPECT_EQ(p.systemToken, "token-1");
  EXPECT_EQ(p.secretKey, "key-1");
  EXPECT_EQ(p.failMode, "bypass");
  EXPECT_FALSE(p.offlineAuth);
  EXPECT_FALSE(p.cleanReinstall);
  // Two flags tell three kinds of run apart. A fresh installation has cleanReinstall and
  // preserveExisting both false, an update sets only preserveExisting, and a clean reinstallation
  // sets only cleanReinstall.
  EXPECT_EQ(p.preserveExisting, std::optional<bool>(false));
  EXPECT_EQ(p.logLevel, std::optional<std::int64_t>(1));
  EXPECT_EQ(p.debugTavrinRequests, std::optional<bool>(true));
  EXPECT_EQ(p.enableSensitiveDataLogging, std::optional<bool>(false));
  EXPECT_EQ(model->progressMessages(), std::vector<LocalizedMessage>{L10nKey::progressPreparingInstall});

  installer->completion(InstallResult{0, "", "/tmp/p.plist"}, nullptr);
  backend->drainMain();
  EXPECT_TRUE(model->installSucceeded());
  EXPECT_FALSE(model->performedUpdate());
  EXPECT_EQ(*model->resultMessage(), UserFacingMessage(L10nKey::resultInstallSucceeded));
  EXPECT_NE(setupLog().find("INFO] GUI install succeeded"), std::string::npos);
}

TEST_F(ViewModelTest, SetupViewModelUpdatePayloadProgressAndSuccess) {
  ExistingPreferences installed;
  installed.apiBaseURL = "https://api.tavrin.example/";
  installed.systemTokenPresent = installed.secretKeyPresent = true;
  installed.logLevel = ConnectorLogLevel::debug;
  preflight->state = PreflightState(false, true, false, installed);
  start();
  model->editInput([](SetupInput& in) {
    in.enableSensitiveDataLogging = true;  // not at trace: must not reach the payload
    // The installed preferences have no fail mode, so this field is not locked by the update and
    // the edit must reach the payload as "deny".
    in.failMode = FailMode::deny;
  });
  model->install();

  ASSERT_EQ(installer->payloads.size(), 1u);
  const BootstrapPayload& p = installer->payloads[0];
  EXPECT_EQ(p.installerContractVersion, 1);
  EXPECT_EQ(p.apiBaseURL, "https://api.tavrin.example/");
  EXPECT_EQ(p.systemToken, "") << "a locked token goes empty and is preserved";
  EXPECT_EQ(p.failMode, "deny");
  EXPECT_FALSE(p.cleanReinstall);
  EXPECT_EQ(p.preserveExisting, std::optional<bool>(true));
  // The level is sent as a number: debug goes out as 2, and the untouched default of a fresh
  // installation as 1.
  EXPECT_EQ(p.logLevel, std::optional<std::int64_t>(2));
  EXPECT_EQ(p.enableSensitiveDataLogging, std::optional<bool>(false));
  EXPECT_EQ(p.setupLogPath, std::optional<std::string>(InstallerContract::setupLogPath()));
  EXPECT_FALSE(p.installerLogPath);
  EXPECT_FALSE(p.requestTimeoutMs);
  // regex_match has to match the whole string, so fractions of a second or a numeric offset in
  // place of the final Z would fail.
  EXPECT_TRUE(std::regex_match(p.createdAtISO8601, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << p.createdAtISO8601;
  EXPECT_NE(setupLog().find("GUI install requested updateMode=true cleanReinstall=false logLevel=2 "
                            "debugTavrinRequests=false enableSensitiveDataLogging=false"),
            std::string::npos);

  EXPECT_EQ(model->screen(), Screen::progress);
  // The preparing message is added by install() itself, before the installer reports anything; the
  // installer's own messages are appended after it.
  EXPECT_EQ(model->progressMessages(), std::vector<LocalizedMessage>{L10nKey::progressPreparingUpdate});
  installer->progress(install_progress::runningPackage{"TavrinMFA.pkg"});
  installer->progress(install_progress::packageCompleted{});
  installer->completion(InstallResult{0, "done", "file:///tmp/p.plist"}, nullptr);
  // Both progress reports and the completion are handled in this one drain. The messages must keep
  // the order in which they were sent, and the result screen must not cut them off.
  backend->drainMain();

  const std::vector<LocalizedMessage> expected{
      L10nKey::progressPreparingUpdate,
      LocalizedMessage(L10nKey::progressRunningPackage, {{"packageName", "TavrinMFA.pkg"}}),
      L10nKey::progressPackageCompleted};
  EXPECT_EQ(model->progressMessages(), expected);
  EXPECT_TRUE(model->installSucceeded());
  EXPECT_TRUE(model->performedUpdate());
  EXPECT_EQ(*model->resultMessage(), UserFacingMessage(L10nKey::resultUpdateSucceeded));
  EXPECT_EQ(model->screen(), Screen::result);
  EXPECT_NE(setupLog().find("INFO] GUI update succeeded"), std::string::npos);
}

TEST_F(ViewModelTest, SetupViewModelCleanReinstallPayloadAndInstallerFailure) {
  preflight->state = PreflightState(true, true, true, installedWithoutCredentials());
  start();
  ASSERT_TRUE(model->cleanReinstall());
  SetupInput in = validInput();
  in.apiBaseURL = "  https://api.tavrin.example/\n";
  in.secretKey = " key-1\t";
  // Sensitive data logging is passed on only at trace level. With trace here the flag reaches the
  // payload as true, whereas the update test asks for it at debug and gets false.
  in.logLevel = ConnectorLogLevel::trace;
  in.enableSensitiveDataLogging = true;
  model->setInput(in);
  model->install();

  ASSERT_EQ(installer->payloads.size(), 1u);
  const BootstrapPayload& p = installer->payloads[0];
  EXPECT_EQ(p.apiBaseURL, "https://api.tavrin.example/");
  EXPECT_EQ(p.secretKey, "key-1");
  EXPECT_TRUE(p.cleanReinstall);
  // Installed settings were found by the scan, but a clean reinstallation must not ask the
  // installer to keep them.
  EXPECT_EQ(p.preserveExisting, std::optional<bool>(false));
  EXPECT_EQ(p.enableSensitiveDataLogging, std::optional<bool>(true));
  EXPECT_EQ(model->progressMessages(), std::vector<LocalizedMessage>{L10nKey::progressPreparingInstall});

  installer->completion(std::nullopt, std::make_exception_ptr(SetupError::installerFailed(1, "x")));
  backend->drainMain();
  EXPECT_FALSE(model->installSucceeded());
  EXPECT_FALSE(model->performedUpdate());
  EXPECT_EQ(*model->resultMessage(),
            UserFacingMessage(LocalizedMessage(L10nKey::setupErrorInstallerFailed, {{"code", "1"}}), "x"));
  EXPECT_NE(setupLog().find("ERROR] GUI install failed: Installer failed with exit code 1:"), std::string::npos)
      << setupLog();
  // Checked after the failure has been logged, so the request line and the error line are both
  // covered: neither may contain the credentials that went into the payload.
  const std::string log = setupLog();
  EXPECT_EQ(log.find("key-1"), std::string::npos);
  EXPECT_EQ(log.find("token-1"), std::string::npos);
}

TEST_F(ViewModelTest, SetupViewModelProgressAfterTheModelIsGoneIsDropped) {
  start();
  model->setInput(validInput());
  model->install();
  // The callbacks are copied so that they can still be called once the model is released. They
  // then arrive with no model to update, and running the queue until idle must simply finish.
  auto progress = installer->progress;
  auto completion = installer->completion;
  model.reset();
  progress(install_progress::packageCompleted{});
  completion(InstallResult{}, nullptr);
  EXPECT_NO_FATAL_FAILURE(backend->runUntilIdle());
}

// A service that answers with neither a value nor an error has failed; it must not pass for success.
TEST_F(ViewModelTest, SetupViewModelCompletionWithNeitherResultNorErrorIsAFailure) {
  preflight->state = PreflightState(false, true, false, installedWithoutCredentials());
  start();
  model->continueFromStatus();
  ASSERT_EQ(reader->pending.size(), 1u);
  reader->pending[0](std::nullopt, nullptr);
  backend->drainMain();
  EXPECT_FALSE(model->existingValuesLoaded());
  EXPECT_EQ(model->screen(), Screen::form);
  EXPECT_NE(setupLog().find("WARN] GUI privileged preferences read failed: "), std::string::npos) << setupLog();

  // The failed read left both credentials unlocked and empty, so they have to be typed or
  // validation would stop the installation before it reached the installer.
  model->editInput([](SetupInput& in) {
    in.systemToken = "t";
    in.secretKey = "k";
  });
  model->install();
  ASSERT_EQ(installer->payloads.size(), 1u);
  installer->completion(std::nullopt, nullptr);
  backend->drainMain();
  EXPECT_FALSE(model->installSucceeded());
  EXPECT_EQ(model->screen(), Screen::result);
  ASSERT_TRUE(model->resultMessage());
  // With no exception there is no text to show, so the unexpected-error message appears without a
  // detail.
  EXPECT_EQ(*model->resultMessage(), UserFacingMessage(L10nKey::setupErrorUnexpected));
  EXPECT_NE(setupLog().find("ERROR] GUI install failed: "), std::string::npos);
  // Searches for the bare word, which covers both the install and the update success lines.
  EXPECT_EQ(setupLog().find("succeeded"), std::string::npos);
}
