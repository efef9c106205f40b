#pragma once
// One mechanism instance of the login right: turns each host invoke into one MFA attempt, publishes its
// result exactly once, and copes with repeated invokes, late completions, deactivation and destruction.
//
// Always held through std::shared_ptr (queued work keeps it only weakly); create it with make().
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "AuthorizationPluginInterface.h"
#include "TavrinAuthorizationCallbacks.h"
#include "TavrinMechanismCoordinating.h"

class TavrinAuthorizationMechanismSession : public std::enable_shared_from_this<TavrinAuthorizationMechanismSession> {
  struct Passkey {};

 public:
  // initWithAuthorizationCallbacks: the coordinator comes from the bundle's coordinator seam.
  static std::shared_ptr<TavrinAuthorizationMechanismSession> make(
      std::unique_ptr<TavrinAuthorizationEngineCommunicating> engineCallbacks);
  // initWithEngineCallbacks:coordinator:
  static std::shared_ptr<TavrinAuthorizationMechanismSession> make(
      std::unique_ptr<TavrinAuthorizationEngineCommunicating> engineCallbacks,
      std::unique_ptr<TavrinMechanismCoordinating> coordinator);

  TavrinAuthorizationMechanismSession(Passkey, std::unique_ptr<TavrinAuthorizationEngineCommunicating> engineCallbacks,
                                      std::unique_ptr<TavrinMechanismCoordinating> coordinator);
  // Releasing the last reference destroys the session first.
  ~TavrinAuthorizationMechanismSession();
  TavrinAuthorizationMechanismSession(const TavrinAuthorizationMechanismSession&) = delete;
  TavrinAuthorizationMechanismSession& operator=(const TavrinAuthorizationMechanismSession&) = delete;

  OSStatus invoke();
  OSStatus deactivate();
  OSStatus destroy();

  // The coordinator's completion lands here, from any thread.
  void finishWithOutcome(TavrinAuthenticationOutcome outcome, const std::string& reason,
                         const std::string& attemptIdentifier);
  bool canStartCoordinatorForAttemptIdentifier(const std::string& attemptIdentifier);
  static void performOnMainThread(std::function<void()> block, bool wait);

  // Log names of outcomes and host results, and the result an outcome publishes.
  static const char* outcomeLogName(TavrinAuthenticationOutcome outcome);
  static const char* authorizationResultLogName(AuthorizationResult result);
  static AuthorizationResult authorizationResultForOutcome(TavrinAuthenticationOutcome outcome);

  // The identifier of the current attempt (empty before the first); for diagnostics and tests.
  std::string currentAttemptIdentifier();

 private:
  void finishOnMainThread(TavrinAuthenticationOutcome outcome, const std::string& reason,
                          const std::string& attemptIdentifier);
  void finishAttemptIfNeededForAttemptIdentifier(const std::string& attemptIdentifier, const char* terminal,
                                                 const std::string& outcome, const std::string& reason,
                                                 const char* appleCallback, const char* appleResult,
                                                 OSStatus osStatus);
  void schedulePendingReinvokeIfNeededForAttemptIdentifier(const std::string& attemptIdentifier);

  std::unique_ptr<TavrinAuthorizationEngineCommunicating> engineCallbacks_;
  std::mutex stateLock_;
  // Guarded by stateLock_.
  std::shared_ptr<TavrinMechanismCoordinating> coordinator_;
  bool invoked_ = false;
  bool deactivated_ = false;
  bool destroyed_ = false;
  bool hasPublishedResult_ = false;
  bool hasEndedAttempt_ = false;
  std::string attemptIdentifier_;
  std::chrono::system_clock::time_point attemptStartedAt_{};
  bool hasAttemptStartedAt_ = false;
  double attemptStartedUptime_ = 0;
  bool didAcknowledgeDeactivation_ = false;
  bool pendingReinvoke_ = false;
};
