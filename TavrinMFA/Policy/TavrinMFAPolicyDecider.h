#pragma once
// What happens to a login, from the facts of the attempt and the fail-mode / offline settings.
#include <cstddef>
#include <functional>
#include <optional>

enum class TavrinMFAFailMode : long { deny = 0, bypass = 1 };
enum class TavrinMFAPolicyDecision : long { allow = 0, deny = 1, prompt = 2 };

// Accept 0..1 and 0..2 respectively.
std::optional<TavrinMFAFailMode> TavrinMFAFailModeFromRaw(long raw);
std::optional<TavrinMFAPolicyDecision> TavrinMFAPolicyDecisionFromRaw(long raw);

class TavrinMFAPolicyDecider {
 public:
  TavrinMFAPolicyDecider() = delete;

  // First rule that applies wins: connector off -> allow; no credentials or user name -> fail mode;
  // prompt URL or bypassed user -> allow if bypassed else prompt; reachable -> fail mode;
  // unreachable -> offline authentication.
  static TavrinMFAPolicyDecision decide(bool connectorEnabled, bool hasCredentials, bool usernameAvailable,
                                        bool webURIAvailable, bool bypassedUser, bool apiReachable,
                                        TavrinMFAFailMode failMode, bool offlineAuth);
  // The last three rules only.
  static TavrinMFAPolicyDecision decide(bool webURIAvailable, bool bypassedUser, bool apiReachable,
                                        TavrinMFAFailMode failMode, bool offlineAuth);
  // After a failed transaction credentials request. answerStatus is the HTTP status of the service's answer,
  // 0 or less when none was read. An answer from 1 to 499 is the service's verdict on the token and denies
  // whatever the fail mode; a 5xx answer or none leaves the reachable and unreachable rules.
  static TavrinMFAPolicyDecision decideAfterCredentials(long answerStatus, bool apiReachable,
                                                        TavrinMFAFailMode failMode, bool offlineAuth);
};

template <>
struct std::hash<TavrinMFAFailMode> {
  std::size_t operator()(TavrinMFAFailMode m) const noexcept { return std::hash<long>()(static_cast<long>(m)); }
};
template <>
struct std::hash<TavrinMFAPolicyDecision> {
  std::size_t operator()(TavrinMFAPolicyDecision d) const noexcept {
    return std::hash<long>()(static_cast<long>(d));
  }
};
