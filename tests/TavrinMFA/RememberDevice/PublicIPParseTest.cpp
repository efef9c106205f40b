// Answer parsing, address normalisation, the action rule and the URL check of the lookup plan.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "TavrinMFA/RememberDevice/TavrinPublicIPLookup.h"
#include "TavrinMFA/RememberDevice/TavrinRememberDeviceIPPolicy.h"

namespace {

namespace P = TavrinRememberDeviceIPPolicy;
using Opt = std::optional<std::string>;

TEST(PublicIPLookupParse, ExtractsTheAddressFromEachAnswerForm) {
  const struct {
    const char* name;
    std::string body;
    Opt expected;
  } cases[] = {
      {"plain text with line feed", "203.0.113.7\n", "203.0.113.7"},
      {"plain text padded", " \t203.0.113.7\r\n ", "203.0.113.7"},
      {"json ip", R"({"ip":"203.0.113.7"})", "203.0.113.7"},
      {"json origin list takes first", R"({"origin":"203.0.113.7, 198.51.100.1"})", "203.0.113.7"},
      {"json ipv6 ip falls through to query", R"({"ip":"2001:db8::1","query":"203.0.113.7"})", "203.0.113.7"},
      {"json skips non-text and empty members", R"({"ip":5,"publicIP":"","public_ip":"x","origin":"y\t203.0.113.7"})",
       "203.0.113.7"},
      {"json key order beats member order", R"({"origin":"198.51.100.1","publicIP":"203.0.113.7"})", "203.0.113.7"},
      {"html found by the expression", "<p>Your address: <b>203.0.113.7</b></p>", "203.0.113.7"},
      {"only the first match counts", "seen 999.1.1.1 then 203.0.113.7", std::nullopt},
      {"unicode letter joins the word (UCP)", "\xC3\xA9" "203.0.113.7", std::nullopt},
      {"ascii letter joins the word", "x203.0.113.7", std::nullopt},
      {"ipv6 only", "2001:db8::1\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"json without a usable key", R"({"address":"203.0.113.7x"})", std::nullopt},
      // The member itself is no address; the expression then finds the bare one in the text.
      {"json member with a NUL after the address", R"({"ip":"203.0.113.7\u0000x"})", "203.0.113.7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P::extractedPublicIPv4(c.body), c.expected) << c.name;
  }
}

// Surrounding whitespace is trimmed before the check. The last case gives its length, 11
// characters plus NUL and x, because a plain literal would end at the NUL. inet_pton also stops at
// a NUL, so the text has to be refused for what follows it.
TEST(PublicIPLookupParse, NormalisesOnlyWhatInetPtonAccepts) {
  const struct {
    Opt input;
    Opt expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"203.0.113.7", "203.0.113.7"},
      {"\t203.0.113.7\n", "203.0.113.7"},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"203.0.113.7 x", std::nullopt},
      {std::string("203.0.113.7\0x", 13), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P::normalizedPublicIPv4(c.input), c.expected) << c.input.value_or("<absent>");
  }
}

TEST(PublicIPLookupParse, ActionRule) {
  using A = TavrinRememberDeviceIPAction;
  const struct {
    Opt stored;
    std::string current;
    A expected;
  } cases[] = {
      {std::nullopt, "203.0.113.7", A::storeShadow},
      {"not an address", "203.0.113.7", A::storeShadow},
      {"203.0.113.7\n", "203.0.113.7", A::keepExistingSession},
      {"203.0.113.7", " 203.0.113.7 ", A::keepExistingSession},
      {"203.0.113.7", "198.51.100.1", A::clearStorage},
      {"203.0.113.7", "not an address", A::keepExistingSession},
      {std::nullopt, "", A::keepExistingSession},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P::action(c.stored, c.current), c.expected) << c.stored.value_or("<absent>") << " -> " << c.current;
  }
  // The numeric values are pinned as well, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<long>(A::storeShadow), 0);
  EXPECT_EQ(static_cast<long>(A::keepExistingSession), 1);
  EXPECT_EQ(static_cast<long>(A::clearStorage), 2);
}

TEST(PublicIPLookupParse, URLCheckKeepsHttpAndHttpsWithAHostInOrder) {
  const auto urls = TavrinPublicIPLookupPlan::checkedURLs(
      {"https://one.example", "ftp://two.example", "HTTP://three.example", "https://", "mailto:x@four.example",
       "not a url", "", "http://127.0.0.1:8080"});
  std::vector<std::string> kept;
  for (const auto& u : urls) kept.push_back(u.absoluteString());
  // The kept URLs retain their original spelling, so HTTP stays in capitals.
  EXPECT_EQ(kept, (std::vector<std::string>{"https://one.example", "HTTP://three.example", "http://127.0.0.1:8080"}));
}

// Runs in its own process (one test per process), so the once-per-process plan sees this seam.
TEST(PublicIPLookupParse, TestSeamReplacesThePlanAndPassesTheURLCheck) {
  ::setenv("TAVRIN_TEST_PUBLIC_IP_SERVICES", " http://127.0.0.1:1/ , ftp://x.example,,https://ok.example", 1);
  // The variable has to be set before this first call, which fixes the list. Its value splits at
  // commas into four parts: the blanks around the first are trimmed, and the ftp and empty parts
  // fall out, leaving two.
  const auto& urls = TavrinPublicIPLookupPlan::lookupURLs();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].absoluteString(), "http://127.0.0.1:1/");
  EXPECT_EQ(urls[1].absoluteString(), "https://ok.example");
  ::unsetenv("TAVRIN_TEST_PUBLIC_IP_SERVICES");
  // The variable is gone by now, so a list computed afresh would not come from it.
  EXPECT_EQ(TavrinPublicIPLookupPlan::lookupURLs().size(), 2u) << "computed once per process";
}

}  // namespace
