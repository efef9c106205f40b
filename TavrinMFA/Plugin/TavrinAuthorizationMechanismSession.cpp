/*
 * Drives one host mechanism through invoke, deactivate and destroy, and turns the coordinator's
 * outcome into a single published authorization result per attempt. An invoke creates a new
 * attempt identifier, reads the user name and starts the coordinator on the main thread; the
 * completion returns there, publishes the result and logs the end of the attempt. The flags behind
 * stateLock_ decide which of several competing calls may act, and the lock is released before the
 * host, the coordinator or the log is called. Queued work carries the attempt identifier, so
 * leftovers of an earlier attempt are recognised and dropped.
 */
#include "TavrinAuthorizationMechanismSession.h"

#include <utility>

#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "tavrin/platform/Dispatch.h"
#include "tavrin/platform/Uuid.h"

namespace {

// The pointer borrows from the argument, so it is good only while that string lives, as it does
// within one log call.
const char* orDash(const std::string& s) { return s.empty() ? "-" : s.c_str(); }

double uptimeSeconds() {
  return std::chrono::duration<double>(tavrin::dispatch::clock().now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<TavrinAuthorizationMechanismSession> TavrinAuthorizationMechanismSession::make(
    std::unique_ptr<TavrinAuthorizationEngineCommunicating> engineCallbacks) {
  return make(std::move(engineCallbacks), TavrinMakeAuthenticationCoordinator());
}

// Instances must be owned by a shared_ptr, because weak_from_this gives an empty pointer otherwise
// and queued work would then silently do nothing.
std::shared_ptr<TavrinAuthorizationMechanismSession> TavrinAuthorizationMechanismSession::make(
    std::unique_ptr<TavrinAuthorizationEngineCommunicating> engineCallbacks,
    std::unique_ptr<TavrinMechanismCoordinating> coordinator) {
  return std::make_shared<TavrinAuthorizationMechanismSession>(Passkey{}, std::move(engineCallbacks),
                                                               std::move(coordinator));
}

TavrinAuthorizationMechanismSession::TavrinAuthorizationMechanismSession(
    Passkey, std::unique_ptr<TavrinAuthorizationEngineCommunicating> engineCallbacks,
    std::unique_ptr<TavrinMechanismCoordinating> coordinator)
    : engineCallbacks_(std::move(engineCallbacks)), coordinator_(std::move(coordinator)) {}

// By now no weak pointer to the session can be locked, so blocks still queued become no-ops.
// destroy() returns at once if the host has already called it.
TavrinAuthorizationMechanismSession::~TavrinAuthorizationMechanismSession() { destroy(); }

// Outcome and result are named separately because the mapping loses detail: a cancelled prompt is
// logged with outcome=user_canceled and appleResult=deny.
const char* TavrinAuthorizationMechanismSession::outcomeLogName(TavrinAuthenticationOutcome outcome) {
  switch (outcome) {
    case TavrinAuthenticationOutcome::allow: return "allow";
    case TavrinAuthenticationOutcome::deny: return "deny";
    case TavrinAuthenticationOutcome::userCancelled: return "user_canceled";
    default: return "undefined";
  }
}

const char* TavrinAuthorizationMechanismSession::authorizationResultLogName(AuthorizationResult result) {
  switch (result) {
    case kAuthorizationResultAllow: return "allow";
    case kAuthorizationResultDeny: return "deny";
    case kAuthorizationResultUserCanceled: return "user_canceled";
    default: return "undefined";
  }
}

AuthorizationResult TavrinAuthorizationMechanismSession::authorizationResultForOutcome(TavrinAuthenticationOutcome outcome) {
  switch (outcome) {
    case TavrinAuthenticationOutcome::allow: return kAuthorizationResultAllow;
    // A cancelled prompt must not let the host fall through to another mechanism's decision.
    case TavrinAuthenticationOutcome::deny:
    case TavrinAuthenticationOutcome::userCancelled: return kAuthorizationResultDeny;
    // An outcome outside the three known ones never becomes an allow.
    default: return kAuthorizationResultUndefined;
  }
}

// With wait set, the call returns after the block has run, which deactivate and destroy depend on
// for their captures of this and of a local.
void TavrinAuthorizationMechanismSession::performOnMainThread(std::function<void()> block, bool wait) {
  tavrin::dispatch::mainQueue().performOnMainThread(std::move(block), wait);
}

std::string TavrinAuthorizationMechanismSession::currentAttemptIdentifier() {
  std::lock_guard<std::mutex> lock(stateLock_);
  return attemptIdentifier_;
}

// Starts an attempt, or reports success without starting one when the session is deactivated or an
// attempt is still open. The return value therefore says nothing about whether a prompt will
// follow; the decision reaches the host later through the published result.
OSStatus TavrinAuthorizationMechanismSession::invoke() {
  std::string identifier;
  std::shared_ptr<TavrinMechanismCoordinating> coordinator;
  bool reused = false;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (destroyed_) return errAuthorizationInvalidRef;
    if (deactivated_) return errAuthorizationSuccess;
    // An attempt is open from here until hasEndedAttempt_ is set. A mechanism that has been
    // invoked before but whose attempt has ended passes this test and is reused with fresh state.
    if (invoked_ && !hasEndedAttempt_) {
      // Only an invoke during publishing is remembered; one during a running attempt is ignored.
      if (hasPublishedResult_) pendingReinvoke_ = true;
      return errAuthorizationSuccess;
    }
    // Must be read before invoked_ is set: the first attempt logs reusedMechanism=0 and later ones
    // log 1.
    reused = invoked_;
    invoked_ = true;
    hasPublishedResult_ = false;
    hasEndedAttempt_ = false;
    pendingReinvoke_ = false;
    // The new identifier is what invalidates blocks and completions of the previous attempt, since
    // they compare the one they captured with this one.
    attemptIdentifier_ = tavrin::platform::makeUUIDString();
    attemptStartedAt_ = std::chrono::system_clock::now();
    hasAttemptStartedAt_ = true;
    attemptStartedUptime_ = uptimeSeconds();
    identifier = attemptIdentifier_;
    // Copied under the lock because destroy moves the member away, possibly from another thread.
    coordinator = coordinator_;
  }

  TavrinMFALogAtLevel(1,
                      "TavrinMFA:AuthorizationMechanism event=auth_attempt_start attemptId=%s "
                      "mechanism=authorization_plugin reusedMechanism=%d",
                      identifier.c_str(), reused ? 1 : 0);

  // The lookup runs on the calling thread, outside the lock. A missing name does not stop the
  // attempt; the coordinator is started with an empty string.
  std::string username;
  if (engineCallbacks_) {
    if (auto name = engineCallbacks_->authenticatedUsernameForAttemptIdentifier(identifier)) username = *name;
  }
  TavrinMFALogAtLevel(2, "TavrinMFA:AuthorizationMechanism event=invoke attemptId=%s usernamePresent=%d",
                      identifier.c_str(), username.empty() ? 0 : 1);

  std::weak_ptr<TavrinAuthorizationMechanismSession> weakSelf = weak_from_this();
  performOnMainThread(
      [weakSelf, coordinator, username, identifier] {
        auto self = weakSelf.lock();
        // Deactivation, destruction or a newer attempt may have come in while this block was
        // queued, so the state is checked again just before the coordinator starts.
        if (!self || !coordinator || !self->canStartCoordinatorForAttemptIdentifier(identifier)) return;
        coordinator->startForUsername(username, identifier,
                                      [weakSelf, identifier](TavrinAuthenticationOutcome outcome,
                                                             const std::string& reason) {
                                        // The completion holds the session weakly, so a
                                        // coordinator that keeps it does not form an ownership
                                        // cycle with the session that owns the coordinator.
                                        if (auto session = weakSelf.lock()) {
                                          session->finishWithOutcome(outcome, reason, identifier);
                                        }
                                      });
      },
      false);
  return errAuthorizationSuccess;
}

bool TavrinAuthorizationMechanismSession::canStartCoordinatorForAttemptIdentifier(const std::string& attemptIdentifier) {
  std::lock_guard<std::mutex> lock(stateLock_);
  return invoked_ && attemptIdentifier == attemptIdentifier_ && !deactivated_ && !destroyed_ &&
         !hasPublishedResult_ && !hasEndedAttempt_;
}

void TavrinAuthorizationMechanismSession::finishWithOutcome(TavrinAuthenticationOutcome outcome,
                                                            const std::string& reason,
                                                            const std::string& attemptIdentifier) {
  std::weak_ptr<TavrinAuthorizationMechanismSession> weakSelf = weak_from_this();
  performOnMainThread(
      [weakSelf, outcome, reason, attemptIdentifier] {
        if (auto self = weakSelf.lock()) self->finishOnMainThread(outcome, reason, attemptIdentifier);
      },
      false);
}

// The first completion for the current attempt wins. Later ones, and those arriving after
// deactivate or destroy, leave without publishing anything.
void TavrinAuthorizationMechanismSession::finishOnMainThread(TavrinAuthenticationOutcome outcome,
                                                             const std::string& reason,
                                                             const std::string& attemptIdentifier) {
  std::shared_ptr<TavrinMechanismCoordinating> coordinator;
  {
    std::unique_lock<std::mutex> lock(stateLock_);
    const std::string current = attemptIdentifier_;
    if (attemptIdentifier != current) {
      lock.unlock();
      TavrinMFALogAtLevel(2,
                          "TavrinMFA:AuthorizationMechanism event=late_completion_ignored attemptId=%s "
                          "currentAttemptId=%s",
                          orDash(attemptIdentifier), orDash(current));
      return;
    }
    if (destroyed_ || deactivated_ || hasPublishedResult_) return;
    // Set before cancel and before the host is called, so a completion triggered by either finds
    // the result taken. It also marks the window in which invoke records a repeat request.
    hasPublishedResult_ = true;
    coordinator = coordinator_;
  }

  const AuthorizationResult result = authorizationResultForOutcome(outcome);
  // The coordinator has finished; cancelling clears whatever it still holds.
  if (coordinator) coordinator->cancel();

  const std::string outcomeName = outcomeLogName(outcome);
  const std::string reasonText = reason.empty() ? "unspecified" : reason;
  const char* resultName = authorizationResultLogName(result);
  TavrinMFALogAtLevel(1,
                      "TavrinMFA:AuthorizationMechanism event=authorization_result_selected attemptId=%s "
                      "outcome=%s reason=%s appleResult=%s",
                      attemptIdentifier.c_str(), outcomeName.c_str(), reasonText.c_str(), resultName);

  // The lock is not held here because the host may call invoke from inside this call, and locking
  // the same mutex again would deadlock.
  const OSStatus status =
      engineCallbacks_ ? engineCallbacks_->publishAuthorizationResult(result) : errAuthorizationInvalidPointer;
  // Ending the attempt has to come before the re-invoke check, which requires hasEndedAttempt_.
  // The attempt is ended even when publishing failed.
  finishAttemptIfNeededForAttemptIdentifier(attemptIdentifier, "set_result", outcomeName, reasonText, "set_result",
                                            resultName, status);
  schedulePendingReinvokeIfNeededForAttemptIdentifier(attemptIdentifier);
}

// Writes the end event at most once per attempt, whichever of the three paths gets here first: a
// published result, deactivate or destroy. For example, destroy after a published result finds
// hasEndedAttempt_ set and logs no second end. A session that was never invoked logs none either.
void TavrinAuthorizationMechanismSession::finishAttemptIfNeededForAttemptIdentifier(
    const std::string& attemptIdentifier, const char* terminal, const std::string& outcome,
    const std::string& reason, const char* appleCallback, const char* appleResult, OSStatus osStatus) {
  std::string identifier;
  double startedUptime = 0;
  bool hasStartedAt = false;
  std::chrono::system_clock::time_point startedAt;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (!invoked_ || hasEndedAttempt_ || attemptIdentifier != attemptIdentifier_) return;
    hasEndedAttempt_ = true;
    identifier = attemptIdentifier_;
    startedUptime = attemptStartedUptime_;
    hasStartedAt = hasAttemptStartedAt_;
    startedAt = attemptStartedAt_;
  }

  long durationMs = 0;
  // The dispatch clock is preferred and wall time is the fallback when no positive start reading
  // exists. A start at 12.5 and an end at 14.0 seconds give 1500 ms.
  if (startedUptime > 0) {
    durationMs = static_cast<long>((uptimeSeconds() - startedUptime) * 1000.0);
  } else if (hasStartedAt) {
    durationMs = static_cast<long>(
        std::chrono::duration<double>(std::chrono::system_clock::now() - startedAt).count() * 1000.0);
  }

  const bool isSetResult = std::string_view(appleCallback) == "set_result";
  // Only a successful set_result counts as published. A failed one gives published=0 with
  // publish_failed, while deactivate and destroy give published=0 with completed.
  const int published = (isSetResult && osStatus == errAuthorizationSuccess) ? 1 : 0;
  const char* terminalOutcome = (isSetResult && osStatus != errAuthorizationSuccess) ? "publish_failed" : "completed";
  TavrinMFALogAtLevel(1,
                      "TavrinMFA:AuthorizationMechanism event=auth_attempt_end attemptId=%s terminal=%s outcome=%s "
                      "result=%s reason=%s appleCallback=%s appleResult=%s published=%d terminalOutcome=%s "
                      "osStatus=%d durationMs=%ld",
                      orDash(identifier), terminal, outcome.c_str(), outcome.c_str(), reason.c_str(), appleCallback,
                      appleResult, published, terminalOutcome, static_cast<int>(osStatus), durationMs);
}

void TavrinAuthorizationMechanismSession::schedulePendingReinvokeIfNeededForAttemptIdentifier(
    const std::string& attemptIdentifier) {
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    // The flag is consumed under the lock, so one remembered request leads to one new attempt
    // however many times invoke was called during publishing.
    if (!(pendingReinvoke_ && hasEndedAttempt_ && !deactivated_ && !destroyed_ &&
          attemptIdentifier == attemptIdentifier_)) {
      return;
    }
    pendingReinvoke_ = false;
  }
  TavrinMFALogAtLevel(2, "TavrinMFA:AuthorizationMechanism event=pending_reinvoke_scheduled previousAttemptId=%s",
                      attemptIdentifier.c_str());
  std::weak_ptr<TavrinAuthorizationMechanismSession> weakSelf = weak_from_this();
  // Queued instead of called directly, so the finishing attempt unwinds first. invoke checks the
  // state again, so a deactivate that slips in between still prevents the new attempt.
  tavrin::dispatch::mainQueue().async([weakSelf] {
    if (auto self = weakSelf.lock()) self->invoke();
  });
}

// Stops the current attempt without publishing a result and acknowledges to the host. deactivated_
// is not cleared again, so later invokes on this session return success and start nothing.
OSStatus TavrinAuthorizationMechanismSession::deactivate() {
  std::shared_ptr<TavrinMechanismCoordinating> coordinator;
  std::string identifier;
  bool firstDeactivation = false;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (destroyed_) return errAuthorizationInvalidRef;
    deactivated_ = true;
    coordinator = coordinator_;
    identifier = attemptIdentifier_;
    // Claimed under the lock so that the host is acknowledged once. A repeated deactivate still
    // cancels the coordinator but sends no second acknowledgement.
    firstDeactivation = !didAcknowledgeDeactivation_;
    didAcknowledgeDeactivation_ = true;
  }

  // Capturing this directly relies on the wait: the caller is held here until the block is done.
  // The coordinator is cancelled before the acknowledgement, so the host hears back only after
  // cancellation was requested.
  performOnMainThread(
      [this, coordinator, identifier, firstDeactivation] {
        if (coordinator) coordinator->cancel();
        OSStatus status = errAuthorizationSuccess;
        if (firstDeactivation) {
          status = engineCallbacks_ ? engineCallbacks_->acknowledgeDeactivation() : errAuthorizationInvalidPointer;
          TavrinMFALogAtLevel(2, "TavrinMFA:AuthorizationMechanism event=deactivate attemptId=%s acknowledged=%d status=%d",
                              identifier.c_str(), 1, static_cast<int>(status));
        }
        finishAttemptIfNeededForAttemptIdentifier(identifier, "deactivate", "deactivated",
                                                  "authorization_host_deactivate", "did_deactivate", "-", status);
      },
      true);
  return errAuthorizationSuccess;
}

// Ends the session for good; a second call returns success without doing anything, while invoke
// and deactivate report an invalid reference from then on.
OSStatus TavrinAuthorizationMechanismSession::destroy() {
  std::shared_ptr<TavrinMechanismCoordinating> coordinator;
  std::string identifier;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (destroyed_) return errAuthorizationSuccess;
    destroyed_ = true;
    // Taking the coordinator out of the member lets the main-thread block below drop the session's
    // reference there, whichever thread called destroy.
    coordinator = std::move(coordinator_);
    coordinator_.reset();
    identifier = attemptIdentifier_;
  }

  // The coordinator may own windows, so it is cancelled and released on the main thread.
  performOnMainThread(
      [&coordinator] {
        if (coordinator) coordinator->cancel();
        coordinator.reset();
      },
      true);

  TavrinMFALogAtLevel(2, "TavrinMFA:AuthorizationMechanism event=destroy attemptId=%s", identifier.c_str());
  // Logs an end only if the attempt was still open, with the outcome destroyed. No result is
  // published to the host on this path.
  finishAttemptIfNeededForAttemptIdentifier(identifier, "destroy", "destroyed", "authorization_host_destroy", "none",
                                            "-", errAuthorizationSuccess);
  return errAuthorizationSuccess;
}
