/*
 * Drives an attempt as a chain of hops: the main queue changes the state and shows windows, while
 * the global queue runs the guard, starts the listener and makes the service calls. The worker
 * hands a prompt address to the overlay, a repeating timer watches the listener for a token, and
 * the token goes back to the global queue to complete the transaction. Policy decisions, overlay
 * buttons and failures meet in finishWithOutcome, where the first to arrive wins. Results are tied
 * to a generation number that is checked on the main queue before they are used. Clean-up runs
 * before the completion is called, so the same object can start again from inside it.
 */
#include "TavrinAuthenticationCoordinator.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "TavrinLoadingIndicator.h"
#include "TavrinMFA/Configuration/TavrinMFAConfiguration.h"
#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "TavrinMFA/Policy/TavrinMFAReachabilityClassifier.h"
#include "TavrinMFA/Prompt/TavrinMFAWebPromptView.h"
#include "TavrinMFA/RememberDevice/TavrinMFARememberDeviceIPGuard.h"
#include "TavrinMFA/TavrinAPI/TavrinMFACallbackServer.h"
#include "TavrinMFA/TavrinAPI/TavrinMFAClient.h"
#include "TavrinOverlayWindowController.h"
#include "tavrin/platform/Dispatch.h"
#include "tavrin/platform/Uuid.h"

namespace dispatch = tavrin::dispatch;
using tavrin::platform::Error;

namespace {

// An attempt that ends, or a prompt that is revealed, within this first second never shows the
// loading panel.
constexpr auto kLoadingIndicatorDelay = std::chrono::seconds(1);
// A token is noticed at the next tick, so roughly up to 100 ms after the listener received it.
constexpr auto kCallbackPollInterval = std::chrono::milliseconds(100);

// The pointer refers into the error's own string, so it is valid only while that error lives and
// stays unchanged; the callers use it within a single log call.
const char* domainOrDash(const Error& error) { return error.domain.empty() ? "-" : error.domain.c_str(); }

// The API calls leave the error untouched on success, so an untouched one means "no error".
bool errorWasSet(const Error& error) {
  // Any one of the three parts is enough: an error with code 7 and no domain or text still counts
  // as set.
  return !error.domain.empty() || error.code != 0 || !error.description.empty();
}

}  // namespace

// Has to be owned by a shared_ptr, because queued work, timers and overlay handlers take weak
// references from it and finishing takes a strong one. Neither is available inside its
// constructor, so no work can be queued from there.
struct TavrinAuthenticationCoordinator::State : std::enable_shared_from_this<State> {
  explicit State(Environment e) : env(std::move(e)) {}

  Environment env;

  // Not recursive, so it is released before the completion is called or destroyed and before
  // clean-up runs; those may come back into methods that take it.
  mutable std::mutex stateLock;  // generation, active, completion, attemptIdentifier
  // Goes up at each accepted start and at each cancel, but not when an attempt finishes. If
  // attempt 3 finishes, clearing active is enough to reject its late work, and the next start gets
  // 4; if it is cancelled, the number becomes 4 and the next start gets 5.
  std::uint64_t generation = 0;
  bool active = false;
  // Set together with active and moved out by whichever of finish or cancel comes first, which is
  // what limits it to one call.
  Completion completion;
  std::string attemptIdentifier;

  // Main thread only.
  bool completionRequestStarted = false;
  // One snapshot serves the whole attempt, so settings changed midway have no effect on it.
  // Clean-up resets it to null: check that the generation is active before dereferencing it.
  std::shared_ptr<const TavrinMFAConfiguration> configuration;
  // Stays null until the transaction init has led to a prompt; before that the worker holds the
  // client itself.
  std::shared_ptr<TavrinMFAClient> client;
  // Stored while the worker is still busy, so that a cancel during the transaction init can
  // already stop the listener.
  std::shared_ptr<TavrinMFACallbackServer> callbackServer;
  std::shared_ptr<TavrinOverlayWindowController> overlay;
  dispatch::TimerHandle callbackPollTimer;
  std::uint64_t callbackPollTimerSerial = 0;  // tells the stored timer's ticks from earlier ones
  std::shared_ptr<TavrinLoadingIndicator> loadingPanel;
  // Cleared at the next start and not by clean-up, so it can still be read after the attempt has
  // ended.
  bool promptRevealed = false;
  dispatch::TimePoint loadingShownAt{};

  std::weak_ptr<State> weak() { return weak_from_this(); }

  // Both tests are needed: the number alone still matches after a finish, and active alone would
  // let work of an old attempt act on a newer one.
  bool isGenerationActive(std::uint64_t g) const {
    std::lock_guard lock(stateLock);
    return active && generation == g;
  }
  std::string currentAttemptIdentifier() const {
    std::lock_guard lock(stateLock);
    return attemptIdentifier;
  }
  bool hasActiveResources() const {
    std::lock_guard lock(stateLock);
    return active || client || callbackServer || overlay || callbackPollTimer;
  }

  // ---- start ----

  void start(const std::string& username, const std::string& identifier, Completion done) {
    // Off the main thread the whole call is posted again, so the fields below are touched from one
    // thread. The post holds the state weakly: if the coordinator is gone by then, the completion
    // is dropped without a call.
    auto& main = dispatch::mainQueue();
    if (!main.isMainThread()) {
      main.async([w = weak(), username, identifier, done = std::move(done)]() mutable {
        if (auto s = w.lock()) s->start(username, identifier, std::move(done));
      });
      return;
    }

    std::uint64_t g;
    std::string attemptId;
    {
      std::lock_guard lock(stateLock);
      if (active || completion) return;  // ignored; this call's completion is never called
      active = true;
      // Incremented before use, so the first attempt is 1 and 0 never belongs to an attempt.
      g = ++generation;
      completion = std::move(done);
      attemptIdentifier = identifier.empty() ? tavrin::platform::makeUUIDString() : identifier;
      attemptId = attemptIdentifier;
    }

    configuration = env.currentConfiguration();
    const TavrinMFAConfiguration& c = *configuration;
    const bool enabled = c.isEnabled();
    const bool credentials = c.hasCredentials();
    const bool usernamePresent = !username.empty();
    TavrinMFALogAtLevel(2,
                        "TavrinMFA:AuthenticationCoordinator event=coordinator_start attemptId=%s enabled=%d "
                        "credentialsPresent=%d usernamePresent=%d",
                        attemptId.c_str(), enabled ? 1 : 0, credentials ? 1 : 0, usernamePresent ? 1 : 0);

    // The address, bypass and reachability arguments are placeholders, since nothing has been
    // asked yet. The result matters when one of the first three inputs is false; with all three
    // true it is discarded and the worker decides later.
    const TavrinMFAPolicyDecision decision = TavrinMFAPolicyDecider::decide(
        enabled, credentials, usernamePresent, false, false, true, c.failMode(), c.offlineAuth());

    if (enabled && credentials && usernamePresent) {
      TavrinMFAWebPromptView::prewarmWithAttemptIdentifier(attemptId);
      promptRevealed = false;
      scheduleLoadingIndicator(g);
      runWorker(g, username, attemptId, configuration);
      return;
    }
    // The first unmet condition names the reason: a connector that is disabled and also lacks
    // credentials reports "connector_disabled". On the main thread this path calls the completion
    // before start returns.
    const char* reason = !enabled ? "connector_disabled" : !credentials ? "credentials_missing" : "username_missing";
    finishWithPolicyDecision(decision, g, reason);
  }

  // ---- worker: guard, callback listener, transaction init ----

  void runWorker(std::uint64_t g, std::string username, std::string attemptId,
                 std::shared_ptr<const TavrinMFAConfiguration> config) {
    // Everything the worker uses is captured here on the main thread; it never reads the state's fields, so
    // a clean-up on the main thread cannot pull a client or server from under it.
    auto guard = env.rememberDeviceGuard;
    dispatch::globalQueue().async([w = weak(), g, username = std::move(username), attemptId = std::move(attemptId),
                                   config = std::move(config), guard = std::move(guard)] {
      // Takes a strong reference just for the check, so the worker does not keep the state alive
      // through its slow steps. The answer can be out of date at once; the binding check is the
      // one made on the main queue.
      auto live = [&] {
        auto s = w.lock();
        return s && s->isGenerationActive(g);
      };
      if (!live()) return;
      guard(*config, attemptId);
      // Asked again because the attempt may have been cancelled while the guard ran, and no
      // listener should be opened for it then.
      if (!live()) return;

      auto server = TavrinMFACallbackServer::withConfiguration(*config);
      server->setDiagnosticAttemptId(attemptId);
      Error startError;
      if (!server->startListening(&startError)) {
        dispatch::mainQueue().async([w, g, startError] {
          if (auto s = w.lock()) s->callbackStartFailed(g, startError);
        });
        return;
      }

      bool adopted = false;
      // Waits for the block to run, which is why it may capture local variables by reference.
      // Checking the generation and storing the server in one main-thread step leaves no gap for a
      // cancel: either clean-up finds the server in its field, or adopted stays false and the
      // worker stops it below.
      dispatch::mainQueue().performOnMainThread(
          [&] {
            auto s = w.lock();
            if (s && s->isGenerationActive(g)) {
              s->callbackServer = server;
              adopted = true;
            }
          },
          true);
      if (!adopted) {
        server->stopListening();
        return;
      }

      // The client holds the configuration it was made with, so it stays valid however long init takes.
      auto apiClient = std::make_shared<TavrinMFAClient>(config);
      apiClient->setDiagnosticAttemptId(attemptId);
      Error initError;
      bool bypassedUser = false;
      bool apiReachable = true;
      std::optional<std::string> errorMessage, exception;
      const std::optional<std::string> webURI =
          apiClient->transactionWebURI(username, &initError, &bypassedUser, &errorMessage, &exception, &apiReachable);

      // The client and server travel along as shared pointers, so both outlive the worker
      // function. If the attempt ended during the init, the result is dropped and the server is
      // stopped here, even where clean-up has already done so.
      dispatch::mainQueue().async([w, g, webURI, bypassedUser, apiReachable, initError, apiClient, server] {
        auto s = w.lock();
        if (!s || !s->isGenerationActive(g)) {
          server->stopListening();
          return;
        }
        // A missing address becomes an empty string, which the handler counts as no address
        // available.
        s->handleTransactionInit(g, webURI.value_or(""), bypassedUser, apiReachable, initError, apiClient, server);
      });
    });
  }

  // No server was stored in this case, so ending the attempt is all that is left to do. The fail
  // mode picks the outcome.
  void callbackStartFailed(std::uint64_t g, const Error& error) {
    if (!isGenerationActive(g)) return;
    TavrinMFALogAtLevel(1,
                        "TavrinMFA:AuthenticationCoordinator event=callback_start_failed attemptId=%s "
                        "errorDomain=%s errorCode=%ld",
                        currentAttemptIdentifier().c_str(), domainOrDash(error), error.code);
    finishWithFailModeForGeneration(g, "callback_start_failed");
  }

  // Relies on its caller having checked the generation on the main queue just before; otherwise
  // the configuration could be null.
  void handleTransactionInit(std::uint64_t g, const std::string& webURI, bool bypassedUser, bool apiReachable,
                             const Error& error, std::shared_ptr<TavrinMFAClient> apiClient,
                             std::shared_ptr<TavrinMFACallbackServer> server) {
    const TavrinMFAConfiguration& c = *configuration;
    const bool webURIAvailable = !webURI.empty();
    const TavrinMFAPolicyDecision decision = TavrinMFAPolicyDecider::decide(
        true, true, true, webURIAvailable, bypassedUser, apiReachable, c.failMode(), c.offlineAuth());
    const bool hasError = errorWasSet(error);
    TavrinMFALogAtLevel(1,
                        "TavrinMFA:AuthenticationCoordinator event=transaction_init_decision attemptId=%s "
                        "decision=%ld bypassed=%d reachable=%d webURIAvailable=%d errorDomain=%s errorCode=%ld",
                        currentAttemptIdentifier().c_str(), static_cast<long>(decision), bypassedUser ? 1 : 0,
                        apiReachable ? 1 : 0, webURIAvailable ? 1 : 0, hasError ? domainOrDash(error) : "-",
                        hasError ? error.code : 0L);

    if (decision == TavrinMFAPolicyDecision::prompt) {
      client = std::move(apiClient);
      callbackServer = std::move(server);
      showOverlay(webURI, g);
      // Showing may already have ended the attempt (a synchronous failure): no poll for an ended generation.
      if (isGenerationActive(g)) startCallbackPoll(g);
      return;
    }
    // No prompt follows, so no token is awaited and the listener can close before the outcome is
    // reported.
    server->stopListening();
    finishWithPolicyDecision(decision, g, "transaction_init_policy");
  }

  // ---- overlay ----

  void showOverlay(const std::string& webURI, std::uint64_t g) {
    if (webURI.empty()) {
      finishWithOutcome(TavrinAuthenticationOutcome::error, g, "missing_prompt_url");
      return;
    }
    const double timeout = promptLoadTimeoutForRequestTimeoutMs(configuration->requestTimeoutMs());
    auto controller = TavrinOverlayWindowController::create(webURI, currentAttemptIdentifier(), timeout);
    auto w = weak();
    // The handlers hold the state weakly, because the state owns the overlay and a strong capture
    // would close a cycle that keeps both alive. The generation they carry makes a late click on
    // an old overlay end in finishWithOutcome without effect.
    controller->setConfirmHandler([w, g] {
      if (auto s = w.lock()) s->finishWithOutcome(TavrinAuthenticationOutcome::allow, g, "native_confirm");
    });
    controller->setCancelHandler([w, g] {
      if (auto s = w.lock()) s->finishWithOutcome(TavrinAuthenticationOutcome::userCancelled, g, "native_cancel");
    });
    controller->setAbortHandler([w, g] {
      if (auto s = w.lock()) s->finishWithOutcome(TavrinAuthenticationOutcome::userCancelled, g, "prompt_abort");
    });
    controller->setPresentationFailureHandler([w, g] {
      if (auto s = w.lock()) s->finishWithFailModeForGeneration(g, "overlay_presentation_failed");
    });
    controller->setRevealHandler([w] {
      if (auto s = w.lock()) {
        // Set before hiding, so a loading panel whose one-second delay has not yet run out will
        // not appear after the prompt is visible.
        s->promptRevealed = true;
        s->hideLoadingIndicator("prompt_shown");
      }
    });
    controller->setPromptLoadFailureHandler([w, g] {
      if (auto s = w.lock()) s->finishWithFailModeForGeneration(g, "prompt_load_failed");
    });
    // Stored before it is shown: if showing fails synchronously, the failure handler runs
    // clean-up, which closes the overlay through this field. The local pointer keeps the
    // controller alive until showOverlay returns.
    overlay = controller;
    controller->showOverlay();
  }

  // ---- token poll ----

  void startCallbackPoll(std::uint64_t g) {
    invalidatePollTimer();
    // Each timer gets its own number, so a tick left over from an earlier timer fails the
    // comparison in pollCallback instead of acting on the new one.
    const std::uint64_t serial = ++callbackPollTimerSerial;
    // GLib timeouts also fire inside nested main loops, as common-mode run-loop timers do.
    callbackPollTimer = dispatch::mainQueue().scheduleRepeating(kCallbackPollInterval, [w = weak(), serial, g] {
      if (auto s = w.lock()) s->pollCallback(serial, g);
    });
  }

  void invalidatePollTimer() {
    if (callbackPollTimer) callbackPollTimer->cancel();
    callbackPollTimer.reset();
  }

  // Ticks until a token arrives or the attempt ends. An empty token counts as none yet, so polling
  // goes on.
  void pollCallback(std::uint64_t serial, std::uint64_t g) {
    if (serial != callbackPollTimerSerial || !callbackPollTimer) return;
    if (!isGenerationActive(g)) {
      invalidatePollTimer();  // never keep ticking for an ended attempt
      return;
    }
    if (completionRequestStarted || !callbackServer) return;
    const std::optional<std::string> token = callbackServer->receivedAccessToken();
    if (!token || token->empty()) return;
    // The flag, the timer and the listener are all settled before the request is queued, so one
    // attempt sends at most one credentials request however many ticks or tokens follow.
    completionRequestStarted = true;
    invalidatePollTimer();
    callbackServer->stopListening();
    requestCredentials(g, *token);
  }

  // ---- transaction credentials ----

  void requestCredentials(std::uint64_t g, std::string token) {
    // Copied on the main thread so that a clean-up which resets the field cannot destroy the
    // client during the request.
    auto apiClient = client;
    auto classify = env.errorIndicatesReachable;
    dispatch::globalQueue().async([w = weak(), g, token = std::move(token), apiClient, classify] {
      Error error;
      std::optional<std::string> errorMessage, exception;
      const bool completed = apiClient && apiClient->completeTransaction(token, &error, &errorMessage, &exception);
      // These starting values stand when the request failed without setting an error, or when
      // there was no client: the service counts as reachable and as having given no answer.
      bool reachable = true;
      long answerStatus = 0;
      if (!completed && errorWasSet(error)) {
        // Positive codes are passed on as a status and others become -1: code 503 gives 503, while
        // code -1001 or 0 gives -1.
        const long status = error.code >= 1 ? error.code : -1;
        reachable = classify(error, status);
        answerStatus = TavrinMFAClient::answerStatusOf(error);
      }
      dispatch::mainQueue().async([w, g, completed, reachable, answerStatus, error] {
        auto s = w.lock();
        // A success that comes back after a cancel is dropped here, so it cannot allow an attempt
        // that has ended.
        if (s && s->isGenerationActive(g)) s->handleCredentials(g, completed, reachable, answerStatus, error);
      });
    });
  }

  // answerStatus: the HTTP status of the service's answer to a failed request, 0 when there was none.
  void handleCredentials(std::uint64_t g, bool completed, bool reachable, long answerStatus, const Error& error) {
    TavrinMFALogAtLevel(1,
                        "TavrinMFA:AuthenticationCoordinator event=transaction_credentials_decision attemptId=%s "
                        "completed=%d reachable=%d errorDomain=%s errorCode=%ld",
                        currentAttemptIdentifier().c_str(), completed ? 1 : 0, reachable ? 1 : 0, domainOrDash(error),
                        error.code);
    if (completed) {
      finishWithOutcome(TavrinAuthenticationOutcome::allow, g, "transaction_completed");
      return;
    }
    const TavrinMFAConfiguration& c = *configuration;
    const TavrinMFAPolicyDecision decision =
        TavrinMFAPolicyDecider::decideAfterCredentials(answerStatus, reachable, c.failMode(), c.offlineAuth());
    finishWithPolicyDecision(decision, g, "transaction_credentials_policy");
  }

  // ---- finishing ----

  void finishWithFailModeForGeneration(std::uint64_t g, const char* reason) {
    // Also protects the next line, since clean-up of an ended attempt has reset the configuration.
    // The decision is asked for as if all prerequisites held but no prompt address came, which
    // leaves the fail mode and offline setting as the inputs that vary.
    if (!isGenerationActive(g)) return;
    const TavrinMFAConfiguration& c = *configuration;
    finishWithPolicyDecision(
        TavrinMFAPolicyDecider::decide(true, true, true, false, false, true, c.failMode(), c.offlineAuth()), g,
        reason);
  }

  void finishWithPolicyDecision(TavrinMFAPolicyDecision decision, std::uint64_t g, const std::string& reason) {
    finishWithOutcome(outcomeForPolicyDecision(decision), g, reason);
  }

  // The one place where a completion is called. Overlay buttons, load failures and service results
  // may compete; the first to pass the locked check clears active, and the rest return without
  // effect. The reason is taken by value because it may have to travel to the main queue.
  void finishWithOutcome(TavrinAuthenticationOutcome outcome, std::uint64_t g, std::string reason) {
    auto& main = dispatch::mainQueue();
    if (!main.isMainThread()) {
      main.async([w = weak(), outcome, g, reason = std::move(reason)] {
        if (auto s = w.lock()) s->finishWithOutcome(outcome, g, reason);
      });
      return;
    }
    auto keepAlive = shared_from_this();  // the completion may release the coordinator
    Completion done;
    std::string attemptId;
    {
      std::lock_guard lock(stateLock);
      if (!active || generation != g) return;  // dropped: that attempt has ended
      active = false;
      done = std::move(completion);
      completion = nullptr;
      attemptId = attemptIdentifier;
    }
    TavrinMFALogAtLevel(1,
                        "TavrinMFA:AuthenticationCoordinator event=authentication_outcome_selected attemptId=%s "
                        "outcome=%ld reason=%s",
                        attemptId.c_str(), static_cast<long>(outcome), reason.c_str());
    // Must come before the completion. The completion may start a new attempt on this same state,
    // and a later clean-up would tear down that attempt's resources.
    cleanup();
    if (done) done(outcome, reason.empty() ? std::string("unspecified") : reason);
  }

  // ---- cancel and clean-up ----

  void cancelOnMain() {
    // Destroying the completion below may release its captures, so the state is held until the
    // last log line has read it.
    auto keepAlive = shared_from_this();
    const std::string attemptId = currentAttemptIdentifier();
    bool wasActive;
    {
      std::lock_guard lock(stateLock);
      wasActive = active;
    }
    // Noted before clean-up empties the fields, so the log can compare what was held with what
    // remains.
    const bool hadClient = client != nullptr;
    const bool hadCallbackServer = callbackServer != nullptr;
    const bool hadOverlay = overlay != nullptr;
    const bool hadTimer = callbackPollTimer != nullptr;
    Completion dropped;
    {
      std::lock_guard lock(stateLock);
      // Raising the number as well as clearing active invalidates everything still queued. The
      // completion is destroyed rather than called, so a caller that cancels gets no outcome.
      ++generation;
      active = false;
      dropped = std::move(completion);
      completion = nullptr;
    }
    dropped = nullptr;  // released outside the lock
    cleanup();
    TavrinMFALogAtLevel(2,
                        "TavrinMFA:AuthenticationCoordinator event=cancel_cleanup attemptId=%s wasActive=%d "
                        "hadClient=%d hadCallbackServer=%d hadOverlay=%d hadTimer=%d resourcesRemaining=%d",
                        attemptId.empty() ? "-" : attemptId.c_str(), wasActive ? 1 : 0, hadClient ? 1 : 0,
                        hadCallbackServer ? 1 : 0, hadOverlay ? 1 : 0, hadTimer ? 1 : 0,
                        hasActiveResources() ? 1 : 0);
  }

  // Can be run repeatedly or with nothing started, as each handle is tested first. The server and
  // overlay are moved out of their fields before being stopped or closed, so a call that comes
  // back in during closing finds the field empty.
  void cleanup() {
    hideLoadingIndicator("attempt_finished");
    invalidatePollTimer();
    if (auto server = std::move(callbackServer)) server->stopListening();
    callbackServer.reset();
    if (auto controller = std::move(overlay)) controller->closeOverlay();
    overlay.reset();
    TavrinMFAWebPromptView::discardPrewarmedView();
    client.reset();
    configuration.reset();
    completionRequestStarted = false;
  }

  // ---- loading indicator ----

  void scheduleLoadingIndicator(std::uint64_t g) {
    // This delayed call is not cancelled when the attempt ends; it fires anyway and the check on
    // its generation turns it into a no-op.
    dispatch::mainQueue().asyncAfter(kLoadingIndicatorDelay, [w = weak(), g] {
      if (auto s = w.lock()) s->showLoadingIndicatorIfNeeded(g);
    });
  }

  void showLoadingIndicatorIfNeeded(std::uint64_t g) {
    // Skips an ended attempt, a panel that is already up and a prompt that is already visible.
    if (!isGenerationActive(g) || loadingPanel || promptRevealed) return;
    loadingPanel = TavrinLoadingIndicator::show(tavrin::loading::panelFrame());
    if (!loadingPanel) return;  // no display to show it on
    loadingShownAt = dispatch::clock().now();
    TavrinMFALogAtLevel(1, "TavrinMFA:AuthenticationCoordinator event=loading_indicator_shown attemptId=%s",
                        currentAttemptIdentifier().c_str());
  }

  // Harmless when no panel is up, so the reveal handler and clean-up can both call it; the first
  // call closes the panel and logs, the second returns at once.
  void hideLoadingIndicator(const char* reason) {
    if (!loadingPanel) return;
    auto panel = std::move(loadingPanel);
    loadingPanel.reset();
    panel->close();
    const auto shown = std::chrono::duration_cast<std::chrono::milliseconds>(dispatch::clock().now() - loadingShownAt);
    TavrinMFALogAtLevel(1,
                        "TavrinMFA:AuthenticationCoordinator event=loading_indicator_hidden reason=%s shownMs=%ld "
                        "attemptId=%s",
                        reason, static_cast<long>(shown.count()), currentAttemptIdentifier().c_str());
  }
};

// ---- the coordinator ----

namespace {

// Fills each empty member separately, so a caller can replace one function and keep the real ones
// for the others. After this the state can call all three without testing them.
TavrinAuthenticationCoordinator::Environment withDefaults(TavrinAuthenticationCoordinator::Environment env) {
  if (!env.currentConfiguration) env.currentConfiguration = [] { return TavrinMFAConfiguration::sharedCurrentConfiguration(); };
  if (!env.rememberDeviceGuard) {
    env.rememberDeviceGuard = [](const TavrinMFAConfiguration& configuration, const std::string& attemptId) {
      TavrinMFARememberDeviceIPGuard::enforceIfNeeded(configuration, attemptId,
                                                      &tavrin::prompt::resetPromptPersistentStorage);
    };
  }
  if (!env.errorIndicatesReachable) {
    env.errorIndicatesReachable = [](const Error& error, long statusCode) {
      return TavrinMFAReachabilityClassifier::errorIndicatesReachable(error, statusCode);
    };
  }
  return env;
}

}  // namespace

TavrinAuthenticationCoordinator::TavrinAuthenticationCoordinator() : TavrinAuthenticationCoordinator(Environment{}) {}

TavrinAuthenticationCoordinator::TavrinAuthenticationCoordinator(Environment environment)
    : state_(std::make_shared<State>(withDefaults(std::move(environment)))) {}

// Runs while state_ is still held, so overlay, listener and timer are released before the members
// go. A pending completion is dropped without being called.
TavrinAuthenticationCoordinator::~TavrinAuthenticationCoordinator() { cancel(); }

void TavrinAuthenticationCoordinator::startForUsername(const std::string& username,
                                                       const std::string& attemptIdentifier, Completion completion) {
  // The local copy keeps the state alive when the completion runs inside this call and destroys
  // the coordinator; no member may be touched after start returns.
  auto state = state_;
  state->start(username, attemptIdentifier, std::move(completion));
}

void TavrinAuthenticationCoordinator::cancel() {
  auto state = state_;
  // Waits until the clean-up has run, so on return the attempt is over, whichever thread called.
  // The main queue must therefore be able to run when this is called from another thread.
  dispatch::mainQueue().performOnMainThread([state] { state->cancelOnMain(); }, true);
}

double TavrinAuthenticationCoordinator::promptLoadTimeoutForRequestTimeoutMs(long long requestTimeoutMs) {
  // The lower bound keeps the timeout positive: 15000 gives 15.0 seconds, while 0 or a negative
  // value gives 0.001.
  return static_cast<double>(std::max<long long>(requestTimeoutMs, 1)) / 1000.0;
}

TavrinAuthenticationOutcome TavrinAuthenticationCoordinator::outcomeForPolicyDecision(TavrinMFAPolicyDecision d) {
  switch (d) {
    case TavrinMFAPolicyDecision::allow:
      return TavrinAuthenticationOutcome::allow;
    case TavrinMFAPolicyDecision::deny:
      return TavrinAuthenticationOutcome::deny;
    // A prompt decision lands here too, for example when it is the answer to a failure and no
    // prompt can be shown any more, so the attempt ends with an error instead of staying open.
    default:
      return TavrinAuthenticationOutcome::error;
  }
}

bool TavrinAuthenticationCoordinator::hasActiveResources() const { return state_->hasActiveResources(); }
bool TavrinAuthenticationCoordinator::isGenerationActive(std::uint64_t g) const { return state_->isGenerationActive(g); }
std::uint64_t TavrinAuthenticationCoordinator::generation() const {
  // Start and cancel change the number under this lock, so it is needed for the read as well.
  std::lock_guard lock(state_->stateLock);
  return state_->generation;
}
std::string TavrinAuthenticationCoordinator::attemptIdentifier() const { return state_->currentAttemptIdentifier(); }
bool TavrinAuthenticationCoordinator::promptRevealed() const { return state_->promptRevealed; }
std::shared_ptr<TavrinMFACallbackServer> TavrinAuthenticationCoordinator::callbackServer() const {
  return state_->callbackServer;
}
std::shared_ptr<TavrinOverlayWindowController> TavrinAuthenticationCoordinator::overlay() const {
  return state_->overlay;
}
std::shared_ptr<TavrinLoadingIndicator> TavrinAuthenticationCoordinator::loadingPanel() const {
  return state_->loadingPanel;
}
bool TavrinAuthenticationCoordinator::hasPollTimer() const { return state_->callbackPollTimer != nullptr; }

// Gives the caller the interface type and the default environment, so code that uses it does not
// depend on this class.
std::unique_ptr<TavrinMechanismCoordinating> TavrinMakeAuthenticationCoordinator() {
  return std::make_unique<TavrinAuthenticationCoordinator>();
}
