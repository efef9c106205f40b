// The session's attempt state machine on the hand-drained main queue.
#include <regex>
#include <thread>

#include "PluginTestSupport.h"
#include "TavrinMFA/Plugin/TavrinAuthorizationMechanismSession.h"

namespace tavrin::test {
namespace {

using Outcome = TavrinAuthenticationOutcome;

// What the fake host services answer and saw; outlives the engine callbacks, which the session owns.
struct EngineRecord {
  // An empty optional stands for a host that has no name to give. The fake returns it whatever
  // attempt identifier is asked for.
  std::optional<std::string> username = "alice";
  // Returned from a publish that is still recorded in `results`, so a test can tell "called and
  // failed" from "not called".
  OSStatus setResultStatus = errAuthorizationSuccess;
  OSStatus didDeactivateStatus = errAuthorizationSuccess;
  std::vector<AuthorizationResult> results;
  // Runs parallel to `results`: entry i tells whether publish i arrived on the main thread.
  std::vector<bool> resultsOnMainThread;
  int acknowledgements = 0;
  // Lets a test re-enter the session while it is still inside its publish call. Empty means
  // nothing extra happens.
  std::function<void()> duringPublish;
};

struct FakeEngine : TavrinAuthorizationEngineCommunicating {
  explicit FakeEngine(std::shared_ptr<EngineRecord> r) : record(std::move(r)) {}
  std::optional<std::string> authenticatedUsernameForAttemptIdentifier(const std::string&) override {
    return record->username;
  }
  OSStatus publishAuthorizationResult(AuthorizationResult r) override {
    record->results.push_back(r);
    record->resultsOnMainThread.push_back(dispatch::mainQueue().isMainThread());
    // Runs after the result was recorded and before the status is returned, so the session does
    // not yet know whether the publish succeeded when the hook calls back into it.
    if (record->duringPublish) record->duringPublish();
    return record->setResultStatus;
  }
  OSStatus acknowledgeDeactivation() override {
    ++record->acknowledgements;
    return record->didDeactivateStatus;
  }
  std::shared_ptr<EngineRecord> record;
};

// Drives one session that owns both fakes, while the test keeps the shared records they write to.
// The tests compare two views of the same event: the calls that reached the fakes and the log
// lines the base fixture reads back.
class MechanismSession : public PluginLogFixture {
 protected:
  void SetUp() override {
    PluginLogFixture::SetUp();
    session = TavrinAuthorizationMechanismSession::make(std::make_unique<FakeEngine>(engine),
                                                        std::make_unique<FakeCoordinator>(coordinator));
  }
  void TearDown() override {
    // Releasing a session in mid-attempt still cancels the coordinator and writes log lines, so
    // this has to come before the base fixture is torn down.
    session.reset();
    PluginLogFixture::TearDown();
  }

  // Invokes and completes one attempt at once; returns its identifier.
  std::string runAttempt(Outcome outcome, const std::string& reason) {
    // The test body is the main thread here, so the coordinator is started inside this call and
    // `starts` is filled without draining a queue.
    EXPECT_EQ(session->invoke(), errAuthorizationSuccess);
    EXPECT_FALSE(coordinator->starts.empty());
    // Also runs inline on the main thread: the result is published and the end line written before
    // this returns.
    coordinator->starts.back().completion(outcome, reason);
    return coordinator->starts.back().attemptIdentifier;
  }

  // The trailing space ends the event name, so an event whose name merely begins with the same
  // text is not counted.
  size_t count(const std::string& event) const { return messagesWith("event=" + event + " ").size(); }

  // Both records exist before SetUp hands them to the fakes, and a test may change the answers at
  // any time up to the call that reads them.
  std::shared_ptr<EngineRecord> engine = std::make_shared<EngineRecord>();
  std::shared_ptr<CoordinatorRecord> coordinator = std::make_shared<CoordinatorRecord>();
  std::shared_ptr<TavrinAuthorizationMechanismSession> session;
};

// Fixes the order of the fields as well as their names. Each \S+ needs at least one character, so
// a field without a value must carry a placeholder, such as "unspecified" for an empty reason or
// "-" for no result.
const std::regex kEndLine(
    "TavrinMFA:AuthorizationMechanism event=auth_attempt_end attemptId=(\\S+) terminal=(\\S+) outcome=(\\S+) "
    "result=(\\S+) reason=(\\S+) appleCallback=(\\S+) appleResult=(\\S+) published=([01]) terminalOutcome=(\\S+) "
    "osStatus=(-?\\d+) durationMs=(\\d+)");

// The end line's fields after attemptId, up to (not including) durationMs.
std::string endFields(const std::string& message, std::string* attemptId = nullptr) {
  std::smatch m;
  // The whole message has to match, so an added or missing field fails too. Returning the message
  // itself makes the failed comparison print the line that was found.
  if (!std::regex_match(message, m, kEndLine)) return "no match: " + message;
  if (attemptId) *attemptId = m[1];
  std::string out;
  // Group 1 is the random identifier and group 11 the duration, so both are left out of the text.
  // Groups 2 to 10 joined by spaces give, for example, "set_result allow allow verified set_result
  // allow 1 completed 0", where 1 is `published` and 0 is `osStatus`.
  for (size_t i = 2; i <= 10; ++i) out += (i > 2 ? " " : "") + m[i].str();
  return out;
}

TEST_F(MechanismSession, InvokeStartsAnAttemptAndHandsTheNameToTheCoordinator) {
  ASSERT_EQ(session->invoke(), errAuthorizationSuccess);
  ASSERT_EQ(coordinator->starts.size(), 1u);
  const auto& start = coordinator->starts[0];
  EXPECT_EQ(start.username, "alice");
  EXPECT_TRUE(start.onMainThread);
  // The identifier is an upper-case UUID in 8-4-4-4-12 form. It differs from run to run, so the
  // expected lines below are built from the recorded value.
  EXPECT_TRUE(std::regex_match(start.attemptIdentifier,
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_EQ(session->currentAttemptIdentifier(), start.attemptIdentifier);
  // Comparing the full list proves the order, start before invoke, and that no third line was
  // written. The name itself is not in either line, only whether there was one.
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "TavrinMFA:AuthorizationMechanism event=auth_attempt_start attemptId=" +
                                start.attemptIdentifier + " mechanism=authorization_plugin reusedMechanism=0",
                            "TavrinMFA:AuthorizationMechanism event=invoke attemptId=" + start.attemptIdentifier +
                                " usernamePresent=1"}));
  const auto raw = rawLines();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_NE(raw[0].find(" level=1 severity=info privacy=public component=AuthorizationMechanism pid="),
            std::string::npos);
  EXPECT_NE(raw[0].find(" seq=1 TavrinMFA:"), std::string::npos);
}

TEST_F(MechanismSession, AbsentUsernameIsPassedAsEmpty) {
  // A missing name does not stop the attempt. The coordinator cannot tell it from an empty name;
  // only usernamePresent=0 in the log shows the difference.
  engine->username.reset();
  ASSERT_EQ(session->invoke(), errAuthorizationSuccess);
  ASSERT_EQ(coordinator->starts.size(), 1u);
  EXPECT_EQ(coordinator->starts[0].username, "");
  EXPECT_EQ(messagesWith("usernamePresent=0").size(), 1u);
}

TEST_F(MechanismSession, OutcomesMapToPublishedResults) {
  struct Case {
    Outcome outcome;
    std::string reason;
    AuthorizationResult published;
    std::string selected;  // after attemptId=<id>
    std::string end;
  };
  // A cancelled prompt reaches the host as a plain deny, and only the log keeps user_canceled
  // apart. An error and a value outside the enumeration, here 42, both end as undefined, so an
  // unknown outcome can never turn into an allow.
  const Case cases[] = {
      {Outcome::allow, "verified", kAuthorizationResultAllow, "outcome=allow reason=verified appleResult=allow",
       "set_result allow allow verified set_result allow 1 completed 0"},
      {Outcome::deny, "denied_by_service", kAuthorizationResultDeny,
       "outcome=deny reason=denied_by_service appleResult=deny",
       "set_result deny deny denied_by_service set_result deny 1 completed 0"},
      {Outcome::userCancelled, "prompt_closed", kAuthorizationResultDeny,
       "outcome=user_canceled reason=prompt_closed appleResult=deny",
       "set_result user_canceled user_canceled prompt_closed set_result deny 1 completed 0"},
      {Outcome::error, "", kAuthorizationResultUndefined, "outcome=undefined reason=unspecified appleResult=undefined",
       "set_result undefined undefined unspecified set_result undefined 1 completed 0"},
      {static_cast<Outcome>(42), "odd", kAuthorizationResultUndefined,
       "outcome=undefined reason=odd appleResult=undefined",
       "set_result undefined undefined odd set_result undefined 1 completed 0"},
  };
  // The cases share one session and one log, so each looks at the last entry only. This also shows
  // that a finished attempt leaves the session ready for the next invoke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selected);
    const std::string id = runAttempt(c.outcome, c.reason);
    ASSERT_FALSE(engine->results.empty());
    EXPECT_EQ(engine->results.back(), c.published);
    auto selected = messagesWith("event=authorization_result_selected");
    ASSERT_FALSE(selected.empty());
    EXPECT_EQ(selected.back(), "TavrinMFA:AuthorizationMechanism event=authorization_result_selected attemptId=" +
                                   id + " " + c.selected);
    auto ends = messagesWith("event=auth_attempt_end");
    ASSERT_FALSE(ends.empty());
    std::string endId;
    EXPECT_EQ(endFields(ends.back(), &endId), c.end);
    EXPECT_EQ(endId, id);
  }
  EXPECT_EQ(engine->results.size(), std::size(cases));
  EXPECT_EQ(count("auth_attempt_start"), std::size(cases));
  // Five attempts give four lines with reusedMechanism=1, because the first one logs 0.
  EXPECT_EQ(messagesWith("reusedMechanism=1").size(), std::size(cases) - 1) << "every later attempt reuses it";
}

TEST_F(MechanismSession, DurationIsMeasuredFromTheAttemptStart) {
  backend->advance(std::chrono::seconds(10));  // a virtual uptime above zero
  ASSERT_EQ(session->invoke(), errAuthorizationSuccess);
  // The clock moves only by these calls: start at 10000 ms, end at 11500 ms, so the line must say
  // 1500. A duration taken from zero uptime would say 11500.
  backend->advance(std::chrono::milliseconds(1500));
  coordinator->starts[0].completion(Outcome::allow, "verified");
  auto ends = messagesWith("event=auth_attempt_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends[0].find(" durationMs=1500"), std::string::npos) << ends[0];
}

TEST_F(MechanismSession, ResultIsPublishedOnceAndOnTheMainThread) {
  ASSERT_EQ(session->invoke(), errAuthorizationSuccess);
  auto completion = coordinator->starts[0].completion;
  // Both completions are made before anything is drained, so they wait in the queue together. The
  // first one served publishes allow and the second finds the attempt finished.
  std::thread([&] {
    completion(Outcome::allow, "verified");
    completion(Outcome::deny, "again");
  }).join();
  EXPECT_TRUE(engine->results.empty()) << "a completion from another thread is queued to the main thread";
  backend->drainMain();
  EXPECT_EQ(engine->results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
  EXPECT_EQ(engine->resultsOnMainThread, std::vector<bool>{true});
  EXPECT_EQ(count("authorization_result_selected"), 1u);
  EXPECT_EQ(count("auth_attempt_end"), 1u);
  EXPECT_EQ(coordinator->cancels, 1) << "the finished coordinator is cleared once";
}

TEST_F(MechanismSession, InvokeFromAnotherThreadStartsTheCoordinatorOnTheMainThread) {
  // Starts at a value other than success (0), so the check below cannot pass unless the thread
  // stored a real return value.
  OSStatus status = -1;
  std::thread([&] { status = session->invoke(); }).join();
  EXPECT_EQ(status, errAuthorizationSuccess);
  // The caller gets its success before the coordinator has started; the start itself is waiting in
  // the main queue.
  EXPECT_TRUE(coordinator->starts.empty());
  backend->drainMain();
  ASSERT_EQ(coordinator->starts.size(), 1u);
  EXPECT_TRUE(coordinator->starts[0].onMainThread);
}

TEST_F(MechanismSession, InvokeWhileAnAttemptRunsIsIgnored) {
  ASSERT_EQ(session->invoke(), errAuthorizationSuccess);
  const auto before = rawLines().size();
  const std::string id = session->currentAttemptIdentifier();
  // The host is told success although nothing new begins. The drain that follows would bring out a
  // start that had been queued instead of ignored.
  EXPECT_EQ(session->invoke(), errAuthorizationSuccess);
  backend->runUntilIdle();
  EXPECT_EQ(coordinator->starts.size(), 1u);
  EXPECT_EQ(session->currentAttemptIdentifier(), id);
  EXPECT_EQ(rawLines().size(), before);
}

TEST_F(MechanismSession, LateCompletionOfAnEarlierAttemptIsLoggedAndDropped) {
  const std::string first = runAttempt(Outcome::deny, "denied");
  ASSERT_EQ(session->invoke(), errAuthorizationSuccess);
  ASSERT_EQ(coordinator->starts.size(), 2u);
  const std::string second = coordinator->starts[1].attemptIdentifier;
  ASSERT_NE(first, second);

  // Each completion is bound to the attempt it was made for. Without that check this allow, which
  // belongs to the denied first attempt, would be published for the second.
  coordinator->starts[0].completion(Outcome::allow, "late");
  EXPECT_EQ(engine->results, std::vector<AuthorizationResult>{kAuthorizationResultDeny});
  EXPECT_EQ(messagesWith("event=late_completion_ignored"),
            std::vector<std::string>{"TavrinMFA:AuthorizationMechanism event=late_completion_ignored attemptId=" +
                                     first + " currentAttemptId=" + second});
  // The current attempt is untouched and still publishes.
  coordinator->starts[1].completion(Outcome::allow, "verified");
  EXPECT_EQ(engine->results, (std::vector<AuthorizationResult>{kAuthorizationResultDeny, kAuthorizationResultAllow}));
}

TEST_F(MechanismSession, InvokeDuringPublishingRunsOneReinvokeAfterTheEndLine) {
  int reentrantStatus = -1;
  // The session is still publishing when these calls arrive, so it can only note that another
  // attempt is wanted. The note is a single one, however often invoke is called.
  engine->duringPublish = [&] {
    reentrantStatus = session->invoke();
    session->invoke();  // a second one during the same window still gives one re-invoke
  };
  const std::string first = runAttempt(Outcome::allow, "verified");
  // The hook writes to a local variable of this test, so it is removed before the second attempt
  // and the fixture's teardown.
  engine->duringPublish = nullptr;
  EXPECT_EQ(reentrantStatus, errAuthorizationSuccess);
  EXPECT_EQ(coordinator->starts.size(), 1u) << "the re-invoke is queued, never run inline";

  auto all = messages();
  ASSERT_GE(all.size(), 2u);
  // The end line of the old attempt comes second to last and the scheduling line last, so the log
  // closes one attempt before it announces the next.
  EXPECT_EQ(endFields(all[all.size() - 2]), "set_result allow allow verified set_result allow 1 completed 0");
  EXPECT_EQ(all.back(),
            "TavrinMFA:AuthorizationMechanism event=pending_reinvoke_scheduled previousAttemptId=" + first);

  backend->drainMain();
  ASSERT_EQ(coordinator->starts.size(), 2u);
  EXPECT_NE(coordinator->starts[1].attemptIdentifier, first);
  EXPECT_EQ(messagesWith("reusedMechanism=1").size(), 1u);
  EXPECT_EQ(count("pending_reinvoke_scheduled"), 1u);
}

TEST_F(MechanismSession, PendingReinvokeIsDroppedWhenDeactivatedFirst) {
  engine->duringPublish = [&] {
    session->invoke();
    engine->duringPublish = nullptr;
  };
  runAttempt(Outcome::allow, "verified");
  // Comes before the queue is drained, so the re-invoke is still waiting. When it runs it finds
  // the session deactivated and starts nothing.
  ASSERT_EQ(session->deactivate(), errAuthorizationSuccess);
  backend->runUntilIdle();
  EXPECT_EQ(coordinator->starts.size(), 1u);
  EXPECT_EQ(count("auth_attempt_start"), 1u);
}

TEST_F(MechanismSession, FailedSetResultIsReportedNotRetried) {
  engine->setResultStatus = -60008;
  runAttempt(Outcome::allow, "verified");
  EXPECT_EQ(engine->results.size(), 1u);
  auto ends = messagesWith("event=auth_attempt_end");
  ASSERT_EQ(ends.size(), 1u);
  // The result that was tried stays in the line as allow, while published=0, publish_failed and
  // the host's status tell that it was not accepted.
  EXPECT_EQ(endFields(ends[0]), "set_result allow allow verified set_result allow 0 publish_failed -60008");
  // A second completion of the same attempt still publishes nothing.
  coordinator->starts[0].completion(Outcome::allow, "verified");
  EXPECT_EQ(engine->results.size(), 1u);
}

TEST_F(MechanismSession, DeactivateTwiceAcknowledgesOnceAndEndsTheAttemptOnce) {
  // A failing acknowledgement does not change what deactivate returns. The status shows up only in
  // the deactivate line and in the end line.
  engine->didDeactivateStatus = -60008;
  ASSERT_EQ(session->invoke(), errAuthorizationSuccess);
  const std::string id = session->currentAttemptIdentifier();
  EXPECT_EQ(session->deactivate(), errAuthorizationSuccess);
  EXPECT_EQ(session->deactivate(), errAuthorizationSuccess);
  EXPECT_EQ(engine->acknowledgements, 1);
  EXPECT_EQ(coordinator->cancels, 2) << "every deactivation cancels the coordinator";
  EXPECT_EQ(messagesWith("event=deactivate "),
            std::vector<std::string>{"TavrinMFA:AuthorizationMechanism event=deactivate attemptId=" + id +
                                     " acknowledged=1 status=-60008"});
  auto ends = messagesWith("event=auth_attempt_end");
  ASSERT_EQ(ends.size(), 1u);
  // No result was given to the host, hence "-" for the result and 0 for published. The attempt
  // still counts as completed, because the deactivation ended it.
  EXPECT_EQ(endFields(ends[0]),
            "deactivate deactivated deactivated authorization_host_deactivate did_deactivate - 0 completed -60008");

  // Deactivated is final for invokes, and a completion arriving now is dropped without a line.
  const auto before = rawLines().size();
  coordinator->starts[0].completion(Outcome::allow, "verified");
  EXPECT_EQ(session->invoke(), errAuthorizationSuccess);
  backend->runUntilIdle();
  EXPECT_TRUE(engine->results.empty());
  EXPECT_EQ(coordinator->starts.size(), 1u);
  EXPECT_EQ(rawLines().size(), before);
}

TEST_F(MechanismSession, DeactivateAfterPublishWritesNoSecondEndLine) {
  runAttempt(Outcome::allow, "verified");
  // The end line was already written when the result was published, so this call has only the
  // acknowledgement left to do.
  EXPECT_EQ(session->deactivate(), errAuthorizationSuccess);
  EXPECT_EQ(engine->acknowledgements, 1);
  EXPECT_EQ(count("auth_attempt_end"), 1u);
}

TEST_F(MechanismSession, DeactivateFromAnotherThreadWaitsForTheMainThread) {
  ASSERT_EQ(session->invoke(), errAuthorizationSuccess);
  std::atomic<bool> returned{false};
  // deactivate blocks its caller until the main queue has served it. Joining the thread at once
  // would hang, since this test is what drains that queue.
  std::thread t([&] {
    session->deactivate();
    returned = true;
  });
  // Hand-drain until the waiting call has been served.
  while (!returned) {
    // One drain is not enough, because it may run before the other thread has queued its call.
    backend->drainMain();
    std::this_thread::yield();
  }
  t.join();
  EXPECT_EQ(engine->acknowledgements, 1);
  EXPECT_EQ(count("auth_attempt_end"), 1u);
}

TEST_F(MechanismSession, DestroyMidAttemptEndsItAndIsFinal) {
  ASSERT_EQ(session->invoke(), errAuthorizationSuccess);
  const std::string id = session->currentAttemptIdentifier();
  EXPECT_EQ(session->destroy(), errAuthorizationSuccess);
  EXPECT_EQ(coordinator->cancels, 1);
  EXPECT_TRUE(coordinator->destroyed) << "the coordinator is released on destroy";
  EXPECT_EQ(messagesWith("event=destroy "),
            std::vector<std::string>{"TavrinMFA:AuthorizationMechanism event=destroy attemptId=" + id});
  auto ends = messagesWith("event=auth_attempt_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(endFields(ends[0]), "destroy destroyed destroyed authorization_host_destroy none - 0 completed 0");

  const auto before = rawLines().size();
  EXPECT_EQ(session->destroy(), errAuthorizationSuccess);
  // A destroyed session answers with an error, unlike a deactivated one, which still returns
  // success to an invoke it ignores.
  EXPECT_EQ(session->invoke(), errAuthorizationInvalidRef);
  EXPECT_EQ(session->deactivate(), errAuthorizationInvalidRef);
  backend->runUntilIdle();
  EXPECT_EQ(rawLines().size(), before) << "a second destroy writes nothing";
  // Destroying is not deactivating: neither destroy nor the refused deactivate sends an
  // acknowledgement to the host.
  EXPECT_EQ(engine->acknowledgements, 0);
  EXPECT_TRUE(engine->results.empty());
}

TEST_F(MechanismSession, DestroyWithoutAnAttemptWritesNoEndLine) {
  EXPECT_EQ(session->destroy(), errAuthorizationSuccess);
  // With no attempt the identifier is empty, so the line ends right after the equals sign.
  EXPECT_EQ(messages(), std::vector<std::string>{"TavrinMFA:AuthorizationMechanism event=destroy attemptId="});
}

TEST_F(MechanismSession, ReleasingTheLastReferenceDestroysTheSession) {
  ASSERT_EQ(session->invoke(), errAuthorizationSuccess);
  // Copied so that it can be called after the session is gone, as a slow coordinator might do.
  auto completion = coordinator->starts[0].completion;
  session.reset();
  EXPECT_TRUE(coordinator->destroyed);
  auto ends = messagesWith("event=auth_attempt_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(endFields(ends[0]), "destroy destroyed destroyed authorization_host_destroy none - 0 completed 0");
  completion(Outcome::allow, "verified");  // holds the session only weakly: nothing happens
  backend->runUntilIdle();
  EXPECT_TRUE(engine->results.empty());
}

TEST_F(MechanismSession, QueuedStartOfADeactivatedAttemptDoesNothing) {
  // The attempt exists as soon as invoke returns, but its coordinator start is only queued.
  // Deactivating now ends the attempt, and the queued start must notice that when it is drained.
  std::thread([&] { session->invoke(); }).join();
  EXPECT_EQ(session->deactivate(), errAuthorizationSuccess);
  backend->drainMain();
  EXPECT_TRUE(coordinator->starts.empty());
  EXPECT_EQ(count("auth_attempt_end"), 1u);
}

}  // namespace
}  // namespace tavrin::test
