#include <thread>

#include "CoordinatorTestSupport.h"
#include "TavrinMFA/Plugin/TavrinLoadingIndicator.h"
#include "TavrinMFA/Plugin/TavrinOverlayWindowController.h"
#include "TavrinMFA/Plugin/TavrinSecurityAgentOverlayPanel.h"
#include "TavrinMFA/Prompt/TavrinMFAWebPromptView.h"
#include "tests/support/LoopbackPort.h"

namespace {

using namespace std::chrono_literals;
using tavrin::platform::PlistValue;
using tavrin::test::Classified;
using tavrin::test::CoordinatorTest;
using tavrin::test::kCoordinatorAttempt;
using tavrin::test::VendorStandIn;
using tavrin::test::ScriptedAnswer;
using Outcome = TavrinAuthenticationOutcome;

// Part of nearly every expected log line, so a match proves that the event was written for this
// attempt and not merely that it occurred.
const std::string kAttemptField = std::string("attemptId=") + kCoordinatorAttempt;

// ---- pure rules ----

TEST(CoordinatorRules, PromptLoadTimeoutFromRequestTimeout) {
  // Milliseconds are divided by 1000 with a floor of one millisecond: 1500 gives 1.5, while 0 and
  // -250 both give 0.001. The prompt therefore never gets a zero or negative load timeout,
  // whatever the preferences hold.
  struct Row {
    long long ms;
    double seconds;
  } rows[] = {{20000, 20.0}, {1500, 1.5}, {1, 0.001}, {0, 0.001}, {-250, 0.001}};
  for (const auto& r : rows) {
    EXPECT_DOUBLE_EQ(TavrinAuthenticationCoordinator::promptLoadTimeoutForRequestTimeoutMs(r.ms), r.seconds) << r.ms;
  }
}

// Only allow and deny carry over to the outcome of the same name; everything else has to end as an
// error, so that an unexpected decision can never let a login through.
TEST(CoordinatorRules, PolicyDecisionToOutcome) {
  using D = TavrinMFAPolicyDecision;
  EXPECT_EQ(TavrinAuthenticationCoordinator::outcomeForPolicyDecision(D::allow), Outcome::allow);
  EXPECT_EQ(TavrinAuthenticationCoordinator::outcomeForPolicyDecision(D::deny), Outcome::deny);
  // "Show the prompt" where no prompt can follow is an error, as is any value outside the cases.
  EXPECT_EQ(TavrinAuthenticationCoordinator::outcomeForPolicyDecision(D::prompt), Outcome::error);
  EXPECT_EQ(TavrinAuthenticationCoordinator::outcomeForPolicyDecision(static_cast<D>(7)), Outcome::error);
}

TEST(CoordinatorRules, LoadingBoxIsCentredWithHalvesRoundedAwayFromZero) {
  using tavrin::overlay::Rect;
  // An even-sized screen needs no rounding: 1440 / 2 - 36 = 684 and 900 / 2 - 36 = 414, where 36
  // is half of the 72-point box.
  EXPECT_EQ(tavrin::loading::boxFrame(Rect{0, 0, 1440, 900}), (Rect{684, 414, 72, 72}));
  // midX - 36 = 604.5 and midY - 36 = 364.5 round up; negative halves round down.
  EXPECT_EQ(tavrin::loading::boxFrame(Rect{0, 0, 1281, 801}), (Rect{605, 365, 72, 72}));
  EXPECT_EQ(tavrin::loading::boxFrame(Rect{-1, -1, 0, 0}), (Rect{-37, -37, 72, 72}));
}

// ---- decisions at start: nothing is started ----

TEST_F(CoordinatorTest, StartDecisionEndsAtOnceWithItsReason) {
  // The rows also fix which check wins when several apply. The second one is disabled and logs
  // neither credentials nor a user name, yet ends as connector_disabled with allow. A missing user
  // name goes through the fail mode instead: deny by default, allow under bypass.
  struct Row {
    const char* name;
    PlistValue::Dict prefs;
    std::string username;
    Outcome outcome;
    const char* reason;
    const char* startFields;
  } rows[] = {
      {"disabled", {{"enabled", false}}, "alice", Outcome::allow, "connector_disabled",
       "enabled=0 credentialsPresent=1 usernamePresent=1"},
      {"disabled, nothing else either", {{"enabled", false}, {"systemToken", ""}}, "", Outcome::allow,
       "connector_disabled", "enabled=0 credentialsPresent=0 usernamePresent=0"},
      {"no credentials, deny", {{"secretKey", ""}}, "alice", Outcome::deny, "credentials_missing",
       "enabled=1 credentialsPresent=0 usernamePresent=1"},
      {"no user name, deny", {}, "", Outcome::deny, "username_missing",
       "enabled=1 credentialsPresent=1 usernamePresent=0"},
      {"no user name, bypass", {{"failMode", "bypass"}}, "", Outcome::allow, "username_missing",
       "enabled=1 credentialsPresent=1 usernamePresent=0"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    completed_.clear();
    // The log file keeps growing across the rows, so each row remembers where its own part begins.
    // Without the offset, the exact counts below would also pick up lines of earlier rows.
    const std::size_t from = log().size();
    writePreferences(r.prefs);
    makeCoordinator();
    start(r.username);
    // Decided on the spot, on the main thread.
    ASSERT_EQ(completed_.size(), 1u);
    // No queue was drained between the start and these checks, so the callback must have run
    // inside the start call itself.
    EXPECT_EQ(completed_[0].outcome, r.outcome);
    EXPECT_EQ(completed_[0].reason, r.reason);
    EXPECT_FALSE(coordinator_->hasActiveResources());

    // Two virtual seconds go well past the one-second mark at which the loading indicator would
    // appear, so a timer left behind by the start would show up in the checks that follow.
    advance(2s);  // the indicator is never even scheduled
    EXPECT_EQ(completed_.size(), 1u);
    // The guard belongs to the worker step; an empty list shows that the attempt ended before that
    // step was reached.
    EXPECT_TRUE(guardCalls_.empty());
    EXPECT_FALSE(coordinator_->callbackServer());
    EXPECT_FALSE(coordinator_->overlay());
    EXPECT_FALSE(coordinator_->loadingPanel());
    coordinator_.reset();

    // Read after the coordinator is destroyed, so anything its destruction logs falls under these
    // counts too.
    const std::string text = log().substr(from);
    EXPECT_EQ(count(text, "event=coordinator_start " + kAttemptField + " " + r.startFields), 1u) << text;
    // The log writes the outcome as the number of its enum value, hence the cast; allow, for
    // example, appears as outcome=0.
    EXPECT_EQ(count(text, "event=authentication_outcome_selected " + kAttemptField + " outcome=" +
                              std::to_string(static_cast<long>(r.outcome)) + " reason=" + r.reason),
              1u) << text;
    EXPECT_EQ(count(text, "loading_indicator"), 0u);
    EXPECT_EQ(count(text, "event=prewarm_start"), 0u);
  }
  EXPECT_TRUE(vendor_->requests().empty());
}

// A start from another thread may only queue its work for the main thread. Joining the thread
// first makes sure the call has returned, so the empty result is no matter of timing; the one
// drain then both starts and decides the attempt.
TEST_F(CoordinatorTest, StartOffTheMainThreadRunsLaterOnIt) {
  writePreferences({{"enabled", false}});
  makeCoordinator();
  std::thread([&] { start(); }).join();
  EXPECT_TRUE(completed_.empty());
  EXPECT_EQ(count(log(), "event=coordinator_start"), 0u);
  backend_->drainMain();
  ASSERT_EQ(completed_.size(), 1u);
  EXPECT_EQ(completed_[0].reason, "connector_disabled");
}

// With no identifier from the caller, the coordinator makes its own and has to use the same one in
// the log. The length of 36 is 32 hex digits plus 4 hyphens; the loop only rules out lower-case
// letters, since digits and hyphens have no case.
TEST_F(CoordinatorTest, EmptyIdentifierGetsAnUpperCaseUUID) {
  writePreferences({{"enabled", false}});
  makeCoordinator();
  coordinator_->startForUsername("alice", "", recorder());
  const std::string id = coordinator_->attemptIdentifier();
  ASSERT_EQ(id.size(), 36u);
  for (char c : id) EXPECT_FALSE(c >= 'a' && c <= 'z') << id;
  EXPECT_EQ(count(log(), "event=coordinator_start attemptId=" + id), 1u);
}

// ---- the worker step ----

TEST_F(CoordinatorTest, SecondStartWhileRunningIsIgnored) {
  // Tests that get past the start decision need GTK, so they skip without a display. The tests
  // above carry no such check, because they end before a window could be made.
  if (!hasDisplay()) GTEST_SKIP() << "no display (run under xvfb-run)";
  writePreferences();
  makeCoordinator();
  vendor_->script("api/transaction/init", ScriptedAnswer::json(403, R"({"status":"ERROR","result":{}})"));
  start();
  int secondCalls = 0;
  // Called before anything is pumped, so the first attempt is certain to be still running. The
  // second call must leave no trace: no callback, no request and no log line with its identifier.
  coordinator_->startForUsername("bob", "ATTEMPT-SECOND", [&](Outcome, const std::string&) { ++secondCalls; });
  ASSERT_TRUE(pumpUntil([&] { return !completed_.empty(); })) << log();
  // The first outcome alone would not prove that the second start was dropped. Running the queues
  // until they are idle gives any work it might have left the chance to show up in the counts.
  ASSERT_TRUE(pumpUntilIdle());
  EXPECT_EQ(completed_.size(), 1u);
  EXPECT_EQ(completed_[0].outcome, Outcome::deny);
  EXPECT_EQ(completed_[0].reason, "transaction_init_policy");
  EXPECT_EQ(secondCalls, 0);
  EXPECT_EQ(requestCount("api/transaction/init"), 1u);
  EXPECT_EQ(count(log(), "event=coordinator_start"), 1u);
  EXPECT_EQ(count(log(), "ATTEMPT-SECOND"), 0u);
  EXPECT_EQ(guardCalls_, std::vector<std::string>{kCoordinatorAttempt});
  EXPECT_FALSE(guardSawServer_);  // the guard runs before the listener starts
}

TEST_F(CoordinatorTest, TransactionInitDecisions) {
  if (!hasDisplay()) GTEST_SKIP() << "no display (run under xvfb-run)";
  // Two rules meet in this table. When the service answered (reachable=1), a refusal goes by the
  // fail mode, so the same 403 gives deny or allow. When it could not be reached, offlineAuth
  // decides alone: the last row denies although its fail mode is bypass. A bypassed user is
  // allowed under the default fail mode, even though the answer has status ERROR and is logged
  // with errorCode=200.
  struct Row {
    const char* name;
    PlistValue::Dict prefs;
    std::optional<ScriptedAnswer> answer;  // none: the stand-in is stopped (cannot connect)
    Outcome outcome;
    std::string decisionLine;
  } rows[] = {
      {"service refuses, fail mode deny", {}, ScriptedAnswer::json(403, R"({"status":"ERROR","result":{}})"),
       Outcome::deny,
       "decision=1 bypassed=0 reachable=1 webURIAvailable=0 errorDomain=com.tavrin.macos.mfa.client errorCode=403"},
      {"service refuses, fail mode bypass", {{"failMode", "bypass"}},
       ScriptedAnswer::json(403, R"({"status":"ERROR","result":{}})"), Outcome::allow,
       "decision=0 bypassed=0 reachable=1 webURIAvailable=0 errorDomain=com.tavrin.macos.mfa.client errorCode=403"},
      {"bypassed user", {},
       ScriptedAnswer::json(200, R"({"status":"ERROR","result":{"exception":"UserBypassedException"}})"),
       Outcome::allow,
       "decision=0 bypassed=1 reachable=1 webURIAvailable=0 errorDomain=com.tavrin.macos.mfa.client errorCode=200"},
      {"unreachable, offline auth on", {{"offlineAuth", true}}, std::nullopt, Outcome::allow,
       "decision=0 bypassed=0 reachable=0 webURIAvailable=0 errorDomain=NSURLErrorDomain errorCode=-1004"},
      {"unreachable, offline auth off", {{"failMode", "bypass"}}, std::nullopt, Outcome::deny,
       "decision=1 bypassed=0 reachable=0 webURIAvailable=0 errorDomain=NSURLErrorDomain errorCode=-1004"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    completed_.clear();
    vendor_ = std::make_unique<VendorStandIn>(VendorStandIn::Options{tavrin::test::kCoordinatorSecret});
    ASSERT_TRUE(vendor_->start());
    const std::size_t from = log().size();
    writePreferences(r.prefs);
    if (r.answer) vendor_->script("api/transaction/init", *r.answer);
    else vendor_->stop();
    makeCoordinator();
    start();
    ASSERT_TRUE(pumpUntil([&] { return !completed_.empty(); })) << log();
    EXPECT_EQ(completed_[0].outcome, r.outcome);
    // The reason names the stage that decided, not the result, so it is the same for the rows that
    // allow and those that deny.
    EXPECT_EQ(completed_[0].reason, "transaction_init_policy");
    EXPECT_EQ(count(log().substr(from), "event=transaction_init_decision " + kAttemptField + " " + r.decisionLine), 1u)
        << log().substr(from);
    // The listener was stopped and released; no window was made.
    EXPECT_FALSE(coordinator_->callbackServer());
    EXPECT_FALSE(coordinator_->overlay());
    EXPECT_FALSE(coordinator_->hasActiveResources());
    coordinator_.reset();
  }
}

TEST_F(CoordinatorTest, CallbackListenerThatCannotStartGoesThroughFailMode) {
  if (!hasDisplay()) GTEST_SKIP() << "no display (run under xvfb-run)";
  // Hold the callback port so the listener cannot bind it.
  const tavrin::test::LoopbackPort taken;
  // Port 0 would mean that no port is held; the listener could then start and the test would prove
  // nothing.
  ASSERT_NE(taken.port, 0);
  const std::string port = std::to_string(taken.port);

  writePreferences({{"callbackURL", "http://127.0.0.1:" + port + "/tavrin/callback"}, {"failMode", "bypass"}});
  makeCoordinator();
  start();
  ASSERT_TRUE(pumpUntil([&] { return !completed_.empty(); })) << log();
  EXPECT_EQ(completed_[0].outcome, Outcome::allow);
  EXPECT_EQ(completed_[0].reason, "callback_start_failed");
  // The match ends at errorDomain=, which leaves the domain and code of the bind error open.
  EXPECT_EQ(count(log(), "event=callback_start_failed " + kAttemptField + " errorDomain="), 1u) << log();
  // The listener has to be up before a transaction is opened, because the prompt's token comes
  // back through it. If it cannot start, the service must not be asked at all.
  EXPECT_EQ(requestCount("api/transaction/init"), 0u);
}

TEST_F(CoordinatorTest, CancelWhileTheGuardRunsStartsNothing) {
  if (!hasDisplay()) GTEST_SKIP() << "no display (run under xvfb-run)";
  writePreferences();
  makeCoordinator();
  // The worker runs on the test thread here, so the guard can cancel as a deactivation would meanwhile.
  onGuard_ = [&] { coordinator_->cancel(); };
  start();
  // Cancel delivers no outcome, so there is no completion to wait for; the test runs the queues
  // dry instead.
  ASSERT_TRUE(pumpUntilIdle());
  EXPECT_EQ(guardCalls_.size(), 1u);
  // Whoever cancels gets no callback. The clean-up line still says wasActive=1, since the attempt
  // had started, but every resource field is 0 because the guard runs before any of them is
  // created.
  EXPECT_TRUE(completed_.empty());
  EXPECT_FALSE(coordinator_->callbackServer());
  EXPECT_TRUE(vendor_->requests().empty());
  EXPECT_EQ(count(log(), "event=cancel_cleanup " + kAttemptField + " wasActive=1 hadClient=0 hadCallbackServer=0 "
                         "hadOverlay=0 hadTimer=0 resourcesRemaining=0"), 1u) << log();
}

// Real queues for this one: cancel must land while transaction init is in flight on the worker.
TEST(CoordinatorRealQueues, CancelDuringTransactionInitOnlyStopsTheListener) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under xvfb-run)";
  ::setenv("TAVRINMFA_LOG_LEVEL", "3", 1);
  tavrin::test::TempSystemRoot root;
  root.makeParents(tavrin::test::kCoordinatorLog);
  VendorStandIn vendor(VendorStandIn::Options{tavrin::test::kCoordinatorSecret});
  ASSERT_TRUE(vendor.start());
  std::mutex m;
  std::condition_variable cv;
  // The flags put the two threads in step: initArrived tells the test that the request is in
  // flight, release lets the handler answer, and answered tells the test that the handler is about
  // to return.
  bool initArrived = false, release = false, answered = false;
  vendor.addRoute("POST", "api/transaction/init", [&](const tavrin::test::RecordedRequest&) {
    std::unique_lock lock(m);
    initArrived = true;
    cv.notify_all();
    // The wait gives up the lock, so the test can read initArrived meanwhile. The ten-second bound
    // lets the handler answer even if release is never set.
    cv.wait_for(lock, 10s, [&] { return release; });
    answered = true;
    // A success answer on purpose: a coordinator that still acted on it would go on to open the
    // prompt, and the overlay check at the end would catch that.
    return VendorStandIn::initSuccess("http://127.0.0.2:1/never-shown");
  });
  // Callback port 0 lets the system choose a free port, so the test cannot collide with a listener
  // already running on the machine.
  root.writePlist(tavrin::test::kCoordinatorPrefs,
                  PlistValue(PlistValue::Dict{{"apiBaseURL", vendor.baseURL()},
                                              {"callbackURL", "http://127.0.0.1:0/tavrin/callback"},
                                              {"systemToken", "system-token"},
                                              {"secretKey", tavrin::test::kCoordinatorSecret},
                                              {"logLevel", 3}}));
  auto configuration = std::make_shared<TavrinMFAConfiguration>();
  TavrinAuthenticationCoordinator::Environment env;
  // Captures the local configuration by reference, which holds because it is declared before the
  // coordinator and so outlives it.
  env.currentConfiguration = [&] { return configuration; };
  env.rememberDeviceGuard = [](const TavrinMFAConfiguration&, const std::string&) {};
  auto coordinator = std::make_unique<TavrinAuthenticationCoordinator>(std::move(env));
  int completions = 0;
  coordinator->startForUsername("alice", kCoordinatorAttempt, [&](Outcome, const std::string&) { ++completions; });

  // Runs the default GLib context without blocking and sleeps 2 ms when there is nothing to do.
  // The condition is evaluated once more at the end, so one that comes true right at the deadline
  // still counts.
  auto pumpUntil = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return done();
  };
  ASSERT_TRUE(pumpUntil([&] {
    std::lock_guard lock(m);
    return initArrived;
  }));
  // Kept in a local so that the listener can still be asked about its state after the coordinator
  // has let go of it.
  auto server = coordinator->callbackServer();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->isListening());
  // Must come before release is set; otherwise the answer could be handled first and the test
  // would no longer cover a cancel in mid-request. Nothing is pumped before the next check, so the
  // listener has to be closed when cancel returns.
  coordinator->cancel();
  EXPECT_FALSE(server->isListening());
  {
    // Set under the lock, so the handler cannot test the old value and then miss the notification.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // The late answer arrives and is only released.
  ASSERT_TRUE(pumpUntil([&] {
    std::lock_guard lock(m);
    return answered;
  }));
  // The flag answered is set before the response leaves the handler. These 300 ms of real time let
  // it travel to the worker and let anything the worker posts reach the main loop.
  const auto settle = std::chrono::steady_clock::now() + 300ms;
  pumpUntil([&] { return std::chrono::steady_clock::now() > settle; });
  const std::string text = root.readFile(tavrin::test::kCoordinatorLog);
  EXPECT_EQ(completions, 0);
  EXPECT_EQ(text.find("event=transaction_init_decision"), std::string::npos) << text;
  EXPECT_EQ(text.find("event=authentication_outcome_selected"), std::string::npos);
  EXPECT_FALSE(coordinator->overlay());
  EXPECT_FALSE(coordinator->hasActiveResources());
  EXPECT_FALSE(server->isListening());
  coordinator.reset();
}

// ---- the prompt, the token poll and transaction credentials ----

TEST_F(CoordinatorTest, PromptTokenAndCredentialsAllowTheLogin) {
  if (!hasDisplay()) GTEST_SKIP() << "no display (run under xvfb-run)";
  writePreferences({{"requestTimeoutMs", 20000}});
  makeCoordinator();
  // A fatal assertion inside a helper only leaves the helper. The wrapper ends the test as well,
  // so the lines below never work with an overlay that was not created.
  ASSERT_NO_FATAL_FAILURE(runUntilPromptShown());
  auto overlay = coordinator_->overlay();
  // The 20000 ms from the preferences arrive as 20 seconds, which ties the conversion rule tested
  // above to the real overlay.
  EXPECT_DOUBLE_EQ(overlay->promptLoadTimeout(), 20.0);
  EXPECT_EQ(overlay->attemptIdentifier(), kCoordinatorAttempt);
  // Decision 2 is the prompt case, the only one that comes with a web address; a dash stands for
  // no error domain.
  EXPECT_EQ(count(log(), "event=transaction_init_decision " + kAttemptField +
                             " decision=2 bypassed=0 reachable=1 webURIAvailable=1 errorDomain=- errorCode=0"),
            1u) << log();
  // The overlay exists before its page is visible, so the reveal is a separate step to wait for.
  ASSERT_TRUE(pumpUntil([&] { return coordinator_->promptRevealed(); })) << log();

  // Revealed before 1 s: the indicator never appears.
  advance(1100ms);
  EXPECT_FALSE(coordinator_->loadingPanel());

  auto server = coordinator_->callbackServer();
  // The listener answers 204 as soon as it has the token, before the service has confirmed
  // anything. The login is still open at this point.
  EXPECT_EQ(sendToken(server->listeningPort(), "tok-123"), 204);
  // The server stops itself on the first token; the next tick takes it.
  EXPECT_TRUE(completed_.empty());
  // One poll interval on the virtual clock: the tick picks up the token and starts the credentials
  // request, which then needs real time to complete.
  advance(100ms);
  ASSERT_TRUE(pumpUntil([&] { return !completed_.empty(); })) << log();
  EXPECT_EQ(completed_[0].outcome, Outcome::allow);
  EXPECT_EQ(completed_[0].reason, "transaction_completed");
  ASSERT_EQ(requestCount("api/transaction/credentials"), 1u);
  // The token has to reach the service in the body of a correctly signed request; a request count
  // alone would not show that.
  for (const auto& r : vendor_->requests()) {
    if (r.path == "/api/transaction/credentials") {
      EXPECT_NE(r.body.find("tok-123"), std::string::npos);
      EXPECT_TRUE(r.signatureValid);
    }
  }
  EXPECT_TRUE(classified_.empty());  // success is never classified

  const std::string text = log();
  EXPECT_EQ(count(text, "event=transaction_credentials_decision " + kAttemptField +
                            " completed=1 reachable=1 errorDomain=- errorCode=0"), 1u) << text;
  EXPECT_EQ(count(text, "event=authentication_outcome_selected " + kAttemptField +
                            " outcome=0 reason=transaction_completed"), 1u);
  EXPECT_EQ(count(text, "loading_indicator"), 0u);
  // Clean-up closed the window, released the listener and dropped the prewarmed view.
  EXPECT_FALSE(coordinator_->hasActiveResources());
  // The overlay and server locals were taken before the outcome, so they can show that the objects
  // themselves were shut down and not just dropped by the coordinator.
  EXPECT_FALSE(overlay->hasActiveResources());
  EXPECT_FALSE(server->isListening());
  EXPECT_FALSE(TavrinMFAWebPromptView::hasPrewarmedView());

  // The session cancels after every outcome: one more, empty clean-up.
  coordinator_->cancel();
  EXPECT_EQ(count(log(), "event=cancel_cleanup " + kAttemptField + " wasActive=0 hadClient=0 hadCallbackServer=0 "
                         "hadOverlay=0 hadTimer=0 resourcesRemaining=0"), 1u);
  EXPECT_EQ(completed_.size(), 1u);
}

TEST_F(CoordinatorTest, LoadingIndicatorAfterOneSecondUntilThePromptShows) {
  if (!hasDisplay()) GTEST_SKIP() << "no display (run under xvfb-run)";
  writePreferences();
  makeCoordinator();
  vendor_->script("api/transaction/init", VendorStandIn::initSuccess(pages_.url(tavrin::test::prompt_pages::kCard)));
  start();
  // Nothing drained yet: the 1 s timer fires first, then the worker runs.
  backend_->advance(999ms);
  // Together with the next step this pins the threshold: nothing at 999 ms, the indicator at
  // exactly 1000 ms. The clock is moved through the backend directly, so the worker gets no turn
  // in between and cannot reveal the prompt first.
  EXPECT_FALSE(coordinator_->loadingPanel());
  backend_->advance(1ms);
  auto indicator = coordinator_->loadingPanel();
  ASSERT_TRUE(indicator);
  ASSERT_TRUE(pumpUntil([&] { return indicator->panel() && indicator->panel()->isVisible(); }));
  EXPECT_TRUE(indicator->panel()->ignoresMouseEvents());
  const auto screen = tavrin::loading::panelFrame();
  // The box is placed relative to the panel, so the expected frame uses the screen's size with its
  // origin at 0, 0.
  EXPECT_EQ(indicator->boxFrame(), tavrin::loading::boxFrame({0, 0, screen.width, screen.height}));
  EXPECT_TRUE(gtk_widget_get_visible(indicator->spinner()));
  EXPECT_EQ(count(log(), "event=loading_indicator_shown " + kAttemptField), 1u) << log();

  // The pumping before and after takes real time but does not move the virtual clock, so the
  // logged shownMs is exactly 250.
  backend_->advance(250ms);
  ASSERT_TRUE(pumpUntil([&] { return coordinator_->promptRevealed(); })) << log();
  EXPECT_FALSE(coordinator_->loadingPanel());
  EXPECT_EQ(count(log(), "event=loading_indicator_hidden reason=prompt_shown shownMs=250 " + kAttemptField), 1u)
      << log();

  coordinator_->overlay()->cancelPressed();
  // No pump after the press: the overlay's callback ends the attempt within the same call.
  ASSERT_EQ(completed_.size(), 1u);
  EXPECT_EQ(completed_[0].reason, "native_cancel");
  // No panel was left, so the clean-up writes no second line.
  EXPECT_EQ(count(log(), "event=loading_indicator_hidden"), 1u);
}

TEST_F(CoordinatorTest, OverlayCallbacksEndTheAttempt) {
  if (!hasDisplay()) GTEST_SKIP() << "no display (run under xvfb-run)";
  // Each row calls one overlay method in place of a user or page action. Closing by button and
  // closing by the page both count as a cancel by the user and differ only in the reason; a page
  // that fails to load goes through the fail mode.
  struct Row {
    const char* name;
    const char* failMode;
    std::function<void(TavrinOverlayWindowController&)> act;
    Outcome outcome;
    const char* reason;
  } rows[] = {
      {"close button", "deny", [](auto& o) { o.closeButtonPressed(); }, Outcome::userCancelled, "native_cancel"},
      {"page asks to close", "deny", [](auto& o) { o.abortFromPrompt(); }, Outcome::userCancelled, "prompt_abort"},
      {"page fails, deny", "deny", [](auto& o) { o.promptLoadFailed(); }, Outcome::deny, "prompt_load_failed"},
      {"page fails, bypass", "bypass", [](auto& o) { o.promptLoadFailed(); }, Outcome::allow, "prompt_load_failed"},
      {"presentation fails", "deny", [](auto& o) { o.presentationFailed(); }, Outcome::deny,
       "overlay_presentation_failed"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    completed_.clear();
    writePreferences({{"failMode", r.failMode}});
    makeCoordinator();
    ASSERT_NO_FATAL_FAILURE(runUntilPromptShown());
    auto overlay = coordinator_->overlay();
    r.act(*overlay);
    ASSERT_EQ(completed_.size(), 1u);
    EXPECT_EQ(completed_[0].outcome, r.outcome);
    EXPECT_EQ(completed_[0].reason, r.reason);
    EXPECT_FALSE(coordinator_->hasActiveResources());
    EXPECT_FALSE(overlay->hasActiveResources());
    // Covers several poll intervals of 100 ms, so a timer that survived the clean-up would have
    // fired by now.
    advance(300ms);  // the stopped poll never reaches credentials
    EXPECT_EQ(requestCount("api/transaction/credentials"), 0u);
    coordinator_.reset();
  }
}

TEST_F(CoordinatorTest, TokenAfterCancelIsNeverRead) {
  if (!hasDisplay()) GTEST_SKIP() << "no display (run under xvfb-run)";
  writePreferences();
  makeCoordinator();
  ASSERT_NO_FATAL_FAILURE(runUntilPromptShown());
  auto server = coordinator_->callbackServer();
  coordinator_->cancel();
  EXPECT_FALSE(coordinator_->hasPollTimer());
  EXPECT_FALSE(server->isListening());
  // The counterpart of the cancel during the guard: with the prompt open, client, listener,
  // overlay and timer all existed, and resourcesRemaining=0 shows that all of them were given up.
  EXPECT_EQ(count(log(), "event=cancel_cleanup " + kAttemptField + " wasActive=1 hadClient=1 hadCallbackServer=1 "
                         "hadOverlay=1 hadTimer=1 resourcesRemaining=0"), 1u) << log();
  EXPECT_EQ(sendToken(server->listeningPort(), "late-token"), -1);  // nobody listens any more
  // Leaves time for several poll ticks, in case one was still pending when the attempt was
  // cancelled.
  advance(500ms);
  EXPECT_TRUE(completed_.empty());
  EXPECT_EQ(requestCount("api/transaction/credentials"), 0u);
  EXPECT_EQ(count(log(), "event=transaction_credentials_decision"), 0u);
}

// A failed credentials request under either fail mode. An answer of the service below 500, whatever its
// body, is its verdict on the token and denies; a 5xx answer goes through the fail mode; a request that got
// no answer goes by reachability (fail mode or offline rule). The decision line is the same in every case.
TEST_F(CoordinatorTest, CredentialsFailureIsClassifiedAndDecided) {
  if (!hasDisplay()) GTEST_SKIP() << "no display (run under xvfb-run)";
  constexpr const char* kClient = "com.tavrin.macos.mfa.client";
  const std::string refusal =
      R"({"status":"ERROR","result":{"exception":"InvalidTokenException","errorMessage":"no"}})";
  // The 404 and 503 pages show why the logged fields do not explain the outcome. Both are
  // classified as code -4 with status -1 and log the same line, yet bypass allows only the 503,
  // because the decision goes by the real HTTP status. In the last row the one-second request
  // timeout runs out long before the answer due after 60 seconds, so it counts as unreachable and
  // the offline rule allows.
  struct Row {
    const char* name;
    PlistValue::Dict prefs;
    std::optional<ScriptedAnswer> answer;  // none: the stand-in stops before the token is confirmed
    Classified classified;
    // The expected outcome for each fail mode. The two differ only for the 500 and 503 rows.
    Outcome denyMode, bypassMode;
    const char* decisionFields;
  } rows[] = {
      {"200 with status ERROR", {}, ScriptedAnswer::json(200, refusal), {kClient, 200, 200}, Outcome::deny,
       Outcome::deny, "completed=0 reachable=1 errorDomain=com.tavrin.macos.mfa.client errorCode=200"},
      {"status missing", {}, ScriptedAnswer::json(200, R"({"result":{}})"), {kClient, 200, 200}, Outcome::deny,
       Outcome::deny, "completed=0 reachable=1 errorDomain=com.tavrin.macos.mfa.client errorCode=200"},
      {"no result object", {}, ScriptedAnswer::json(200, R"({"status":"OK","result":[]})"), {kClient, 200, 200},
       Outcome::deny, Outcome::deny, "completed=0 reachable=1 errorDomain=com.tavrin.macos.mfa.client errorCode=200"},
      {"401", {}, ScriptedAnswer::json(401, refusal), {kClient, 401, 401}, Outcome::deny, Outcome::deny,
       "completed=0 reachable=1 errorDomain=com.tavrin.macos.mfa.client errorCode=401"},
      {"403", {}, ScriptedAnswer::json(403, R"({"status":"ERROR","result":{}})"), {kClient, 403, 403}, Outcome::deny,
       Outcome::deny, "completed=0 reachable=1 errorDomain=com.tavrin.macos.mfa.client errorCode=403"},
      // An unreadable body still came with the answer's status; a negative client code is passed on as -1.
      {"404 page", {}, ScriptedAnswer::text(404, "text/html", "<html>Not Found</html>"), {kClient, -4, -1},
       Outcome::deny, Outcome::deny, "completed=0 reachable=1 errorDomain=com.tavrin.macos.mfa.client errorCode=-4"},
      {"200 not JSON", {}, ScriptedAnswer::text(200, "text/plain", "nope"), {kClient, -4, -1}, Outcome::deny,
       Outcome::deny, "completed=0 reachable=1 errorDomain=com.tavrin.macos.mfa.client errorCode=-4"},
      {"499", {}, ScriptedAnswer::json(499, refusal), {kClient, 499, 499}, Outcome::deny, Outcome::deny,
       "completed=0 reachable=1 errorDomain=com.tavrin.macos.mfa.client errorCode=499"},
      {"500", {}, ScriptedAnswer::json(500, R"({"status":"ERROR","result":{"errorMessage":"down"}})"),
       {kClient, 500, 500}, Outcome::deny, Outcome::allow,
       "completed=0 reachable=1 errorDomain=com.tavrin.macos.mfa.client errorCode=500"},
      {"503 page", {}, ScriptedAnswer::text(503, "text/html", "<html>Service Unavailable</html>"), {kClient, -4, -1},
       Outcome::deny, Outcome::allow, "completed=0 reachable=1 errorDomain=com.tavrin.macos.mfa.client errorCode=-4"},
      // Unreachable: the offline rule decides, not the fail mode.
      {"nobody listens, offline off", {}, std::nullopt, {"NSURLErrorDomain", -1004, -1}, Outcome::deny,
       Outcome::deny, "completed=0 reachable=0 errorDomain=NSURLErrorDomain errorCode=-1004"},
      {"nobody listens, offline on", {{"offlineAuth", true}}, std::nullopt, {"NSURLErrorDomain", -1004, -1},
       Outcome::allow, Outcome::allow, "completed=0 reachable=0 errorDomain=NSURLErrorDomain errorCode=-1004"},
      {"answer too late, offline on", {{"offlineAuth", true}, {"requestTimeoutMs", 1000}},
       ScriptedAnswer::json(200, R"({"status":"OK","result":{}})").after(60s), {"NSURLErrorDomain", -1001, -1},
       Outcome::allow, Outcome::allow, "completed=0 reachable=0 errorDomain=NSURLErrorDomain errorCode=-1001"},
  };
  for (auto& r : rows) {
    for (const char* failMode : {"deny", "bypass"}) {
      SCOPED_TRACE(std::string(r.name) + ", fail mode " + failMode);
      completed_.clear();
      classified_.clear();
      vendor_ = std::make_unique<VendorStandIn>(VendorStandIn::Options{tavrin::test::kCoordinatorSecret});
      ASSERT_TRUE(vendor_->start());
      const std::size_t from = log().size();
      // A copy, so that the fail mode set for this run does not change the row itself.
      PlistValue::Dict prefs = r.prefs;
      prefs["failMode"] = failMode;
      writePreferences(prefs);
      makeCoordinator();
      ASSERT_NO_FATAL_FAILURE(runUntilPromptShown());
      // Only after the prompt is up: transaction init needs a working service, and stopping it
      // earlier would end the attempt at that stage with a different reason.
      if (r.answer) vendor_->script("api/transaction/credentials", *r.answer);
      else vendor_->stop();
      EXPECT_EQ(sendToken(coordinator_->callbackServer()->listeningPort(), "tok-9"), 204);
      advance(100ms);
      ASSERT_TRUE(pumpUntil([&] { return !completed_.empty(); })) << log();
      // Wrapping the literal in std::string compares the text; two plain character pointers would
      // compare addresses.
      EXPECT_EQ(completed_[0].outcome, failMode == std::string("deny") ? r.denyMode : r.bypassMode);
      EXPECT_EQ(completed_[0].reason, "transaction_credentials_policy");
      // A failure is classified exactly once, also when the fail mode or the offline rule turns it
      // into allow.
      ASSERT_EQ(classified_.size(), 1u);
      EXPECT_EQ(classified_[0].domain, r.classified.domain);
      EXPECT_EQ(classified_[0].code, r.classified.code);
      EXPECT_EQ(classified_[0].statusCode, r.classified.statusCode);
      const std::string text = log().substr(from);
      EXPECT_EQ(count(text, "event=transaction_credentials_decision " + kAttemptField + " " + r.decisionFields), 1u)
          << text;
      coordinator_.reset();
    }
  }
}

}  // namespace
