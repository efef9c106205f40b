/*
 * Turns the facts of a login attempt into allow, deny or prompt by testing ordered rules, where
 * the first match returns. The longer decide settles the connector and identity rules, then passes
 * the rest to the shorter one, which decideAfterCredentials also uses once a refusal is ruled out.
 * Nothing is stored between calls, so equal arguments give equal decisions.
 */
#include "TavrinMFAPolicyDecider.h"

// The range test comes before the cast, so 2 or -1 yields nullopt, not an enum value without a
// name.
std::optional<TavrinMFAFailMode> TavrinMFAFailModeFromRaw(long raw) {
  if (raw == 0 || raw == 1) return static_cast<TavrinMFAFailMode>(raw);
  return std::nullopt;
}

std::optional<TavrinMFAPolicyDecision> TavrinMFAPolicyDecisionFromRaw(long raw) {
  if (raw >= 0 && raw <= 2) return static_cast<TavrinMFAPolicyDecision>(raw);
  return std::nullopt;
}

namespace {
// Only the exact bypass value bypasses; anything else (even a value cast from a bad integer) denies.
TavrinMFAPolicyDecision byFailMode(TavrinMFAFailMode failMode) {
  return failMode == TavrinMFAFailMode::bypass ? TavrinMFAPolicyDecision::allow : TavrinMFAPolicyDecision::deny;
}
}  // namespace

TavrinMFAPolicyDecision TavrinMFAPolicyDecider::decide(bool connectorEnabled, bool hasCredentials,
                                                       bool usernameAvailable, bool webURIAvailable,
                                                       bool bypassedUser, bool apiReachable,
                                                       TavrinMFAFailMode failMode, bool offlineAuth) {
  if (!connectorEnabled) return TavrinMFAPolicyDecision::allow;
  if (!hasCredentials || !usernameAvailable) return byFailMode(failMode);
  return decide(webURIAvailable, bypassedUser, apiReachable, failMode, offlineAuth);
}

TavrinMFAPolicyDecision TavrinMFAPolicyDecider::decide(bool webURIAvailable, bool bypassedUser, bool apiReachable,
                                                       TavrinMFAFailMode failMode, bool offlineAuth) {
  if (webURIAvailable || bypassedUser) {
    // Bypass outranks the URL: both true gives allow, the URL alone gives prompt.
    return bypassedUser ? TavrinMFAPolicyDecision::allow : TavrinMFAPolicyDecision::prompt;
  }
  if (apiReachable) return byFailMode(failMode);
  // Fail mode has no say here: unreachable with offlineAuth false denies even under bypass.
  return offlineAuth ? TavrinMFAPolicyDecision::allow : TavrinMFAPolicyDecision::deny;
}

TavrinMFAPolicyDecision TavrinMFAPolicyDecider::decideAfterCredentials(long answerStatus, bool apiReachable,
                                                                       TavrinMFAFailMode failMode,
                                                                       bool offlineAuth) {
  // A fail-open setting covers a factor that could not be checked, never one the service refused.
  if (answerStatus >= 1 && answerStatus <= 499) return TavrinMFAPolicyDecision::deny;
  // With both facts false the result cannot be prompt; 503 with apiReachable true follows the fail
  // mode.
  return decide(false, false, apiReachable, failMode, offlineAuth);
}
