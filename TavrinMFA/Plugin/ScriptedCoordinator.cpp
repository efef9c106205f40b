/*
 * Ends an authentication attempt with a scripted outcome instead of showing a prompt. The script
 * is read from test seams when the coordinator is made, and each start then completes either
 * inline or from a main-queue timer. A generation counter guarded by the lock ties a pending
 * completion to its start, so a later start or a cancel silences it.
 */
#include "ScriptedCoordinator.h"

#include <memory>

#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "tavrin/platform/Strings.h"
#include "tavrin/platform/SystemRoot.h"

namespace {

std::optional<TavrinAuthenticationOutcome> parseOutcome(const std::string& text) {
  const std::string t = tavrin::platform::trimWhitespaceAndNewlines(text);
  if (t == "allow") return TavrinAuthenticationOutcome::allow;
  if (t == "deny") return TavrinAuthenticationOutcome::deny;
  if (t == "user_canceled") return TavrinAuthenticationOutcome::userCancelled;
  if (t == "error" || t == "undefined") return TavrinAuthenticationOutcome::error;
  // An integer is cast without being matched against the named outcomes, so a script can also
  // deliver a value that has no word here.
  if (auto n = tavrin::platform::parseStrictInt64(t)) return static_cast<TavrinAuthenticationOutcome>(*n);
  return std::nullopt;
}

}  // namespace

ScriptedCoordinatorScript ScriptedCoordinatorScript::fromTestSeams() {
  using tavrin::platform::testSeam;
  ScriptedCoordinatorScript script;
  if (auto v = testSeam("TAVRIN_TEST_SCRIPTED_OUTCOME")) {
    if (auto o = parseOutcome(*v)) script.outcome = *o;
  }
  if (auto v = testSeam("TAVRIN_TEST_SCRIPTED_REASON")) script.reason = *v;
  if (auto v = testSeam("TAVRIN_TEST_SCRIPTED_DELAY_MS")) {
    // Negative or unparsable delays leave the default of 0, which means inline completion.
    if (auto n = tavrin::platform::parseStrictInt64(tavrin::platform::trimWhitespaceAndNewlines(*v)); n && *n >= 0) {
      script.delayMs = *n;
    }
  }
  if (auto v = testSeam("TAVRIN_TEST_SCRIPTED_EXPECT_USERNAME")) script.expectedUsername = *v;
  return script;
}

void ScriptedCoordinator::startForUsername(const std::string& username, const std::string& attemptIdentifier,
                                           Completion completion) {
  TavrinAuthenticationOutcome outcome = script_.outcome;
  std::string reason = script_.reason;
  if (script_.expectedUsername && *script_.expectedUsername != username) {
    outcome = TavrinAuthenticationOutcome::deny;
    reason = "unexpected_username";
  }
  TavrinMFALogAtLevel(2, "TavrinMFA:ScriptedCoordinator event=start attemptId=%s usernamePresent=%d delayMs=%lld",
                      attemptIdentifier.empty() ? "-" : attemptIdentifier.c_str(), username.empty() ? 0 : 1,
                      static_cast<long long>(script_.delayMs));

  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A new start replaces the earlier completion without calling it; the raised generation stops
    // an earlier timer that is already firing.
    generation = ++generation_;
    completion_ = std::move(completion);
    if (timer_) timer_->cancel();
    timer_.reset();
  }

  // Completes at most once per start, and not at all once cancelled or superseded.
  auto fire = [this, generation, outcome, reason] {
    Completion done;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (generation != generation_ || !completion_) return;
      done = std::move(completion_);
      completion_ = nullptr;
    }
    // Called after the lock is released, because the completion may call cancel or start again and
    // the mutex is not recursive.
    done(outcome, reason);
  };

  if (script_.delayMs == 0) {
    // The completion runs before startForUsername returns, so callers must be ready for that.
    fire();
    return;
  }
  auto timer = tavrin::dispatch::mainQueue().asyncAfter(std::chrono::milliseconds(script_.delayMs), fire);
  std::lock_guard<std::mutex> lock(lock_);
  // The lock was free while the timer was being scheduled, so a cancel or another start may have
  // come in between. In that case the handle is stale and is cancelled instead of stored.
  if (generation == generation_) timer_ = std::move(timer);
  else timer->cancel();
}

void ScriptedCoordinator::cancel() {
  tavrin::dispatch::TimerHandle timer;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Raising the generation makes a callback already waiting for the lock return without
    // completing.
    ++generation_;
    completion_ = nullptr;
    timer = std::move(timer_);
    timer_.reset();
  }
  if (timer) timer->cancel();
}

std::unique_ptr<TavrinMechanismCoordinating> TavrinMakeAuthenticationCoordinator() {
  // The seams are read once per coordinator, so changing them later affects only coordinators made
  // afterwards.
  return std::make_unique<ScriptedCoordinator>(ScriptedCoordinatorScript::fromTestSeams());
}
