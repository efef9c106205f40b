#pragma once
// Runs one MFA attempt for the mechanism session: start decision, remember-device guard, loopback callback
// listener, transaction init, the prompt overlay with its token poll, transaction credentials, and exactly one
// outcome per attempt. Main thread except the worker steps, which run on the global user-initiated queue.
//
// Every later step carries the generation it was started for; work of an ended generation only releases what
// it holds. All state lives in a shared State object that queued work holds weakly, so the coordinator can be
// owned by a unique_ptr.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "TavrinMFA/Policy/TavrinMFAPolicyDecider.h"
#include "TavrinMechanismCoordinating.h"
#include "tavrin/platform/Error.h"

class TavrinMFAConfiguration;
class TavrinMFACallbackServer;
class TavrinOverlayWindowController;
class TavrinLoadingIndicator;

class TavrinAuthenticationCoordinator final : public TavrinMechanismCoordinating {
 public:
  // What the coordinator reaches outside itself; an empty member means the real one.
  struct Environment {
    // The settings read at each start (default: the process-wide configuration).
    std::function<std::shared_ptr<const TavrinMFAConfiguration>()> currentConfiguration;
    // The remember-device guard, run on the worker before anything else (default: the real guard with the
    // real wipe of the prompt's website data).
    std::function<void(const TavrinMFAConfiguration&, const std::string& attemptId)> rememberDeviceGuard;
    // The reachability rule for a failed credentials request (default: the platform rule).
    std::function<bool(const tavrin::platform::Error&, long statusCode)> errorIndicatesReachable;
  };

  TavrinAuthenticationCoordinator();
  explicit TavrinAuthenticationCoordinator(Environment environment);
  ~TavrinAuthenticationCoordinator() override;  // cancels first
  TavrinAuthenticationCoordinator(const TavrinAuthenticationCoordinator&) = delete;
  TavrinAuthenticationCoordinator& operator=(const TavrinAuthenticationCoordinator&) = delete;

  void startForUsername(const std::string& username, const std::string& attemptIdentifier,
                        Completion completion) override;
  void cancel() override;

  // Seconds of prompt load timeout for a request timeout: max(ms, 1) / 1000.
  static double promptLoadTimeoutForRequestTimeoutMs(long long requestTimeoutMs);
  // 0 allow, 1 deny, anything else (also "show the prompt" where none can follow) error.
  static TavrinAuthenticationOutcome outcomeForPolicyDecision(TavrinMFAPolicyDecision decision);

  // State for diagnostics and tests (main thread).
  bool hasActiveResources() const;
  bool isGenerationActive(std::uint64_t generation) const;
  std::uint64_t generation() const;
  std::string attemptIdentifier() const;
  bool promptRevealed() const;
  std::shared_ptr<TavrinMFACallbackServer> callbackServer() const;
  std::shared_ptr<TavrinOverlayWindowController> overlay() const;
  std::shared_ptr<TavrinLoadingIndicator> loadingPanel() const;
  bool hasPollTimer() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};
