/*
 * Pins down when an attempt is allowed, denied or sent to a prompt, and which network errors still
 * count as having reached the service. The long form of decide is the reference: its table fixes
 * the precedence of the rules, and the short form and decideAfterCredentials are then compared
 * with it. A second table covers the reachability classifier, which judges an error together with
 * a response status. Cases share no state, so rows can be added or moved freely.
 */
#include <gtest/gtest.h>

#include "TavrinMFA/Policy/TavrinMFAPolicyDecider.h"
#include "TavrinMFA/Policy/TavrinMFAReachabilityClassifier.h"

namespace {

using D = TavrinMFAPolicyDecision;
using F = TavrinMFAFailMode;
using tavrin::platform::Error;
namespace ue = tavrin::platform::url_error;

// The fields between name and expected follow the parameter order of the long form. Six bools
// stand side by side, so a swapped pair compiles silently and tests a different rule.
struct DecisionCase {
  const char* name;
  bool enabled, creds, user, webURI, bypassed, reachable;
  F failMode;
  bool offline;
  D expected;
};

// A disabled policy allows whatever else is set. A missing user or missing credentials goes by the
// fail mode, even with a prompt URL at hand. Then a bypassed user is allowed, a prompt URL
// prompts, and a reachable service goes by the fail mode again. An unreachable one goes by the
// offline switch alone, which is why unreachable_offline_off_bypass_mode is denied.
const DecisionCase kDecisionCases[] = {
    {"disabled_everything_missing", false, false, false, false, false, false, F::deny, false, D::allow},
    {"disabled_even_with_prompt", false, true, true, true, false, true, F::deny, false, D::allow},
    {"no_user_deny", true, true, false, true, false, true, F::deny, true, D::deny},
    {"no_user_bypass", true, true, false, true, false, true, F::bypass, false, D::allow},
    {"no_credentials_deny_ignores_offline", true, false, true, false, false, false, F::deny, true, D::deny},
    {"no_credentials_bypass", true, false, true, false, false, false, F::bypass, false, D::allow},
    {"prompt_url", true, true, true, true, false, true, F::deny, false, D::prompt},
    {"prompt_url_even_unreachable", true, true, true, true, false, false, F::bypass, false, D::prompt},
    {"bypassed_wins_over_prompt", true, true, true, true, true, true, F::deny, false, D::allow},
    {"bypassed_without_prompt", true, true, true, false, true, false, F::deny, false, D::allow},
    {"reachable_deny", true, true, true, false, false, true, F::deny, true, D::deny},
    {"reachable_bypass_ignores_offline", true, true, true, false, false, true, F::bypass, false, D::allow},
    {"unreachable_offline_off_deny_mode", true, true, true, false, false, false, F::deny, false, D::deny},
    {"unreachable_offline_off_bypass_mode", true, true, true, false, false, false, F::bypass, false, D::deny},
    {"unreachable_offline_on_deny_mode", true, true, true, false, false, false, F::deny, true, D::allow},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecisionCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class PolicyDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(PolicyDecision, FirstMatchingRuleWins) {
  const auto& c = GetParam();
  EXPECT_EQ(TavrinMFAPolicyDecider::decide(c.enabled, c.creds, c.user, c.webURI, c.bypassed, c.reachable,
                                           c.failMode, c.offline),
            c.expected);
}

// Row names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Policy, PolicyDecision, ::testing::ValuesIn(kDecisionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Policy, FailModeOtherThanBypassCountsAsDeny) {
  // Raw 7 is neither mode. The first two checks hit the places where the fail mode is read:
  // missing credentials, and a reachable service without a prompt. Offline is on in both, so the
  // denial can't come from that switch.
  const auto bogus = static_cast<F>(7);
  EXPECT_EQ(TavrinMFAPolicyDecider::decide(true, false, true, false, false, true, bogus, true), D::deny);
  EXPECT_EQ(TavrinMFAPolicyDecider::decide(true, true, true, false, false, true, bogus, true), D::deny);
  // The offline rule does not read the fail mode.
  EXPECT_EQ(TavrinMFAPolicyDecider::decide(true, true, true, false, false, false, bogus, true), D::allow);
}

TEST(Policy, ShortFormMatchesLongFormWithFirstThreeTrue) {
  // Five two-way inputs give 32 combinations, all of them tried. Bit 3 picks the fail mode and the
  // other bits are flags. With bits=13 (8+4+1) there is a prompt URL, the service is reachable,
  // the mode is bypass, and both forms must answer prompt.
  for (int bits = 0; bits < 32; ++bits) {
    const bool web = bits & 1, bypassed = bits & 2, reachable = bits & 4, offline = bits & 16;
    const F mode = (bits & 8) ? F::bypass : F::deny;
    EXPECT_EQ(TavrinMFAPolicyDecider::decide(web, bypassed, reachable, mode, offline),
              TavrinMFAPolicyDecider::decide(true, true, true, web, bypassed, reachable, mode, offline))
        << "bits=" << bits;
  }
}

// After a failed credentials request: the service's answer below 500 is its verdict; a 5xx answer or none
// goes by reachability, the fail mode and the offline switch as before.
TEST(Policy, AfterCredentialsAnAnswerBelow500Denies) {
  struct Case {
    const char* name;
    // 1 to 499 is a verdict and denies in each column. Zero, a negative number, or 500 and above
    // is not a verdict, and 600 is treated like 503.
    long answerStatus;
    bool reachable;
    D denyMode, bypassMode, bypassModeOffline;  // offline authentication off, off, on
  } cases[] = {
      {"200 refusal", 200, true, D::deny, D::deny, D::deny},
      {"first status", 1, true, D::deny, D::deny, D::deny},
      {"302", 302, true, D::deny, D::deny, D::deny},
      {"401", 401, true, D::deny, D::deny, D::deny},
      {"499", 499, true, D::deny, D::deny, D::deny},
      {"500", 500, true, D::deny, D::allow, D::allow},
      {"503", 503, true, D::deny, D::allow, D::allow},
      {"beyond 599", 600, true, D::deny, D::allow, D::allow},
      {"no answer, reachable", 0, true, D::deny, D::allow, D::allow},
      {"no answer, negative", -1, true, D::deny, D::allow, D::allow},
      {"no answer, unreachable", 0, false, D::deny, D::deny, D::allow},
      // Reachability never turns an answer into an outage.
      {"answer marked unreachable", 403, false, D::deny, D::deny, D::deny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TavrinMFAPolicyDecider::decideAfterCredentials(c.answerStatus, c.reachable, F::deny, false), c.denyMode);
    EXPECT_EQ(TavrinMFAPolicyDecider::decideAfterCredentials(c.answerStatus, c.reachable, F::bypass, false),
              c.bypassMode);
    // The offline switch changes the answer in one row only, "no answer, unreachable": bypass mode
    // alone still denies there, and the switch turns that into allow.
    EXPECT_EQ(TavrinMFAPolicyDecider::decideAfterCredentials(c.answerStatus, c.reachable, F::bypass, true),
              c.bypassModeOffline);
    // Without a verdict it is the long form's answer at that point.
    if (c.answerStatus < 1 || c.answerStatus > 499) {
      // For status 0 and an unreachable service, both sides come down to the offline rule and
      // allow.
      EXPECT_EQ(TavrinMFAPolicyDecider::decideAfterCredentials(c.answerStatus, c.reachable, F::bypass, true),
                TavrinMFAPolicyDecider::decide(true, true, true, false, false, c.reachable, F::bypass, true));
    }
  }
}

TEST(Policy, RawValueConstructors) {
  // Raw 0 is deny for a fail mode but allow for a decision, so raw numbers of the two enums must
  // not be mixed. Values just past either end give nullopt and not a default, which leaves the
  // choice to the caller.
  EXPECT_EQ(TavrinMFAFailModeFromRaw(0), F::deny);
  EXPECT_EQ(TavrinMFAFailModeFromRaw(1), F::bypass);
  EXPECT_EQ(TavrinMFAFailModeFromRaw(2), std::nullopt);
  EXPECT_EQ(TavrinMFAFailModeFromRaw(-1), std::nullopt);
  EXPECT_EQ(TavrinMFAPolicyDecisionFromRaw(0), D::allow);
  EXPECT_EQ(TavrinMFAPolicyDecisionFromRaw(1), D::deny);
  EXPECT_EQ(TavrinMFAPolicyDecisionFromRaw(2), D::prompt);
  EXPECT_EQ(TavrinMFAPolicyDecisionFromRaw(3), std::nullopt);
  EXPECT_EQ(TavrinMFAPolicyDecisionFromRaw(-1), std::nullopt);
}

struct ReachCase {
  const char* name;
  const char* domain;
  long code;
  long status;
  bool reachable;
};

// A status above 0 means an answer arrived, so it outweighs any error: 500 with a timeout is
// reachable. Without one, only certain connection codes in the URL error domain count as
// unreachable; TLS failures, cancellation and other domains stay reachable. Codes -1017 and -1021
// sit on either side of the unreachable run -1018 to -1020 and catch a range that is one too wide.
const ReachCase kReachCases[] = {
    {"status_500_with_timeout", tavrin::platform::kURLErrorDomain, ue::kTimedOut, 500, true},
    {"status_1_with_no_connection", tavrin::platform::kURLErrorDomain, ue::kCannotConnectToHost, 1, true},
    {"timeout_no_status", tavrin::platform::kURLErrorDomain, ue::kTimedOut, 0, false},
    {"host_not_found", tavrin::platform::kURLErrorDomain, ue::kCannotFindHost, 0, false},
    {"cannot_connect", tavrin::platform::kURLErrorDomain, ue::kCannotConnectToHost, -1, false},
    {"connection_lost", tavrin::platform::kURLErrorDomain, ue::kNetworkConnectionLost, 0, false},
    {"dns_failed", tavrin::platform::kURLErrorDomain, ue::kDNSLookupFailed, 0, false},
    {"not_connected", tavrin::platform::kURLErrorDomain, ue::kNotConnectedToInternet, 0, false},
    {"roaming_off", tavrin::platform::kURLErrorDomain, -1018, 0, false},
    {"call_active", tavrin::platform::kURLErrorDomain, -1019, 0, false},
    {"data_not_allowed", tavrin::platform::kURLErrorDomain, -1020, 0, false},
    {"cancelled", tavrin::platform::kURLErrorDomain, ue::kCancelled, 0, true},
    {"unsupported_url", tavrin::platform::kURLErrorDomain, ue::kUnsupportedURL, 0, true},
    {"too_many_redirects", tavrin::platform::kURLErrorDomain, ue::kHTTPTooManyRedirects, 0, true},
    {"resource_unavailable", tavrin::platform::kURLErrorDomain, ue::kResourceUnavailable, 0, true},
    {"code_1010", tavrin::platform::kURLErrorDomain, -1010, 0, true},
    {"code_1017", tavrin::platform::kURLErrorDomain, -1017, 0, true},
    {"code_1021", tavrin::platform::kURLErrorDomain, -1021, 0, true},
    {"tls_failed", tavrin::platform::kURLErrorDomain, ue::kSecureConnectionFailed, 0, true},
    {"bad_certificate", tavrin::platform::kURLErrorDomain, ue::kServerCertificateUntrusted, 0, true},
    {"other_domain_with_unreachable_code", tavrin::platform::kPOSIXErrorDomain, ue::kTimedOut, 0, true},
    {"domain_case_matters", "nsurlerrordomain", ue::kTimedOut, 0, true},
};

// Needed separately for this type; the overload for DecisionCase does not apply to it.
void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

class PolicyReachability : public ::testing::TestWithParam<ReachCase> {};

TEST_P(PolicyReachability, Classifies) {
  const auto& c = GetParam();
  // The message "x" is filler: the rows vary only domain, code and status, and those must decide
  // the result.
  EXPECT_EQ(TavrinMFAReachabilityClassifier::errorIndicatesReachable(Error(c.domain, c.code, "x"), c.status),
            c.reachable);
}

// Shares the prefix Policy with the decision suite. The fixture names keep the two apart, so the
// same prefix must not be used twice with one fixture.
INSTANTIATE_TEST_SUITE_P(Policy, PolicyReachability, ::testing::ValuesIn(kReachCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Policy, AbsentErrorCountsAsReachable) {
  // With neither an error nor a status there is no sign of an outage, so the answer is reachable.
  // The second check wraps a timeout in the same optional type and expects false, so an error that
  // is present is still classified.
  EXPECT_TRUE(TavrinMFAReachabilityClassifier::errorIndicatesReachable(std::optional<Error>{}, 0));
  EXPECT_FALSE(TavrinMFAReachabilityClassifier::errorIndicatesReachable(
      std::optional<Error>(Error(tavrin::platform::kURLErrorDomain, ue::kTimedOut, "")), 0));
}

}  // namespace
