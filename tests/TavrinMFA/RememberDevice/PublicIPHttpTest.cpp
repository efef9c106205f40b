// The guard's HTTP lookup against loopback stand-ins: request shape, answer outcomes, hedges and
// cancellation, and the lines it writes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "IPServiceStandIn.h"
#include "LookupLogFixture.h"
#include "TavrinMFA/Logging/TavrinLogger.h"
#include "TavrinMFA/RememberDevice/TavrinPublicIPLookup.h"
#include "tavrin/platform/Http.h"
#include "tests/standins/vendor/RawHttpServer.h"

namespace {

using namespace std::chrono_literals;
using tavrin::platform::Url;
using tavrin::test::IPServiceStandIn;
using Answer = IPServiceStandIn::Answer;

// Real HTTP over loopback through the default transport: each test checks both the returned
// address and the log lines, which the base fixture has already stripped of sequence numbers and
// durations. The attempt id stays ATT-1 so that endLine can build whole expected lines.
class PublicIPLookupHttp : public tavrin::test::LookupLogFixture {
 protected:
  std::optional<std::string> fetch(const std::vector<const IPServiceStandIn*>& services,
                                   tavrin::remember_device::PublicIPLookupTiming timing = {}) {
    std::vector<Url> urls;
    for (auto* s : services) urls.push_back(*Url::parse(s->url()));
    return tavrin::remember_device::fetchPublicIP(urls, "ATT-1", tavrin::platform::http::defaultTransport(), timing);
  }
  // The port is chosen at bind time, so the expected endpoint is computed with the logger's own
  // redaction instead of being a literal.
  static std::string endpoint(const IPServiceStandIn& s) { return TavrinLogger::redactedURL(Url::parse(s.url())); }
  // The label is the service's place in the list over the list's length, so the second of two is
  // "2/2". The outcome may carry further fields, as in "non_2xx status=503".
  static std::string endLine(const IPServiceStandIn& s, const std::string& outcome, const std::string& label) {
    return "L2 TavrinMFA:RememberDeviceIPGuard event=public_ip_lookup_end attemptId=ATT-1 outcome=" + outcome +
           " endpoint=" + endpoint(s) + " attempt=" + label + " durationMs=N";
  }
  void expectNoAddressInLog() {
    const std::string text = logText();
    for (const char* ip : {"203.0.113.7", "198.51.100.1"}) EXPECT_EQ(text.find(ip), std::string::npos) << ip;
  }
};

TEST_F(PublicIPLookupHttp, SendsAPlainGetToTheRootPath) {
  // The body ends in a line feed to show that the result comes back trimmed.
  IPServiceStandIn service(Answer{200, "203.0.113.7\n"});
  EXPECT_EQ(fetch({&service}), "203.0.113.7");
  const auto seen = service.lastSeen();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/");
  EXPECT_EQ(seen.accept, "text/plain, application/json");
  // A header that was not sent reads as an empty string here.
  EXPECT_EQ(seen.cacheControl, "") << "no header beyond Accept";
  EXPECT_EQ(guardLines(), (std::vector<std::string>{endLine(service, "success", "1/1")}));
  expectNoAddressInLog();
}

TEST_F(PublicIPLookupHttp, AnswerOutcomes) {
  const struct {
    const char* name;
    Answer answer;
    std::optional<std::string> expected;
    // Text expected after "outcome=" in the log line, including the status for a non-2xx answer.
    // The 503 case has a valid address in its body, so it shows that the status rules the body
    // out.
    std::string outcome;
  } cases[] = {
      {"json", {200, R"({"ip":"203.0.113.7"})", "application/json"}, "203.0.113.7", "success"},
      {"json list", {200, R"({"origin":"198.51.100.1, 203.0.113.7"})", "application/json"}, "198.51.100.1", "success"},
      {"html", {200, "<html><body>Current IP Address: 203.0.113.7</body></html>", "text/html"}, "203.0.113.7",
       "success"},
      {"non-2xx with an address", {503, "203.0.113.7"}, std::nullopt, "non_2xx status=503"},
      {"not found", {404, ""}, std::nullopt, "non_2xx status=404"},
      {"ipv6 only", {200, "2001:db8::1"}, std::nullopt, "unparsable"},
      {"empty body", {200, ""}, std::nullopt, "unparsable"},
      {"not utf-8", {200, "\xff\xfe 203.0.113.7"}, std::nullopt, "unparsable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, since guardLines reads the whole log and exactly one line is
    // expected.
    root.writeFile(kLogPath, "", 0600);
    IPServiceStandIn service(c.answer);
    EXPECT_EQ(fetch({&service}), c.expected);
    EXPECT_EQ(guardLines(), (std::vector<std::string>{endLine(service, c.outcome, "1/1")}));
    expectNoAddressInLog();
  }
}

TEST_F(PublicIPLookupHttp, TransportErrorIsLoggedWithItsDomainAndCodeAndTheNextServiceStartsAtOnce) {
  std::string closedURL;
  {
    // Bound only to learn a port, then stopped at the end of the block, so that a connection to it
    // is refused.
    IPServiceStandIn gone;
    closedURL = gone.url();
  }
  IPServiceStandIn service(Answer{200, "203.0.113.7"});
  const std::vector<Url> urls{*Url::parse(closedURL), *Url::parse(service.url())};
  // A long hedge: only the failure can have started the second service in time.
  EXPECT_EQ(tavrin::remember_device::fetchPublicIP(urls, "ATT-1", tavrin::platform::http::defaultTransport(),
                                                   {60000, 3000}),
            "203.0.113.7");
  // The failure is logged first because it is what starts the second service.
  const auto lines = eventLines("public_ip_lookup_end");
  ASSERT_EQ(lines.size(), 2u);
  // The space after the code belongs to the match: without it a longer number beginning with the
  // same digits would pass too.
  EXPECT_NE(lines[0].find("outcome=error domain=NSURLErrorDomain code=-1004 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" attempt=1/2 "), std::string::npos);
  EXPECT_EQ(lines[1], endLine(service, "success", "2/2"));
}

// A service that streams without end, or answers more than an address page could hold, fails at once as a
// bad server response and the next service starts, well inside the lookup's budget.
TEST_F(PublicIPLookupHttp, AnswerPastTheCapIsAnErrorAndTheNextServiceStartsAtOnce) {
  using tavrin::test::RawHttpServer;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n203.0.113.7\n";
  // The padding puts the address after more than 4096 bytes, at the very end of the page.
  const std::string longPage = "<html>" + std::string(4096, ' ') + "203.0.113.7</html>";
  RawHttpServer endless(RawHttpServer::Mode::stream, head, std::string(16384, ' '));
  // Content-Length matches the page exactly, so the response is well formed and only its size can
  // make it fail.
  RawHttpServer tooLong(RawHttpServer::Mode::respond, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                                          std::to_string(longPage.size()) + "\r\n\r\n" + longPage);
  for (const RawHttpServer* first : {&endless, &tooLong}) {
    SCOPED_TRACE(first == &endless ? "endless" : "too long");
    root.writeFile(kLogPath, "", 0600);
    IPServiceStandIn service(Answer{200, "198.51.100.1"});
    const std::vector<Url> urls{*Url::parse(first->url()), *Url::parse(service.url())};
    // The 60000 ms hedge lies beyond the 3000 ms budget, so only the first service's failure can
    // start the second.
    EXPECT_EQ(tavrin::remember_device::fetchPublicIP(urls, "ATT-1", tavrin::platform::http::defaultTransport(),
                                                     {60000, 3000}),
              "198.51.100.1");
    const auto lines = eventLines("public_ip_lookup_end");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("outcome=error domain=NSURLErrorDomain code=-1011 "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], endLine(service, "success", "2/2"));
  }
}

TEST_F(PublicIPLookupHttp, SlowServiceIsBeatenByTheHedgeAndCancelled) {
  IPServiceStandIn slow(Answer{200, "198.51.100.1", "text/plain", 10s});
  IPServiceStandIn fast(Answer{200, "203.0.113.7"});
  EXPECT_EQ(fetch({&slow, &fast}), "203.0.113.7");
  // The slow one's line is written before the lookup returns, and says it was cut off.
  const auto lines = guardLines();
  // The winner's line comes first, and the slow request's line follows once it has been cancelled.
  EXPECT_EQ(lines, (std::vector<std::string>{endLine(fast, "success", "2/2"), endLine(slow, "cancelled", "1/2")}));
  expectNoAddressInLog();
}

TEST_F(PublicIPLookupHttp, ServicesThatNeverAnswerEndAtTheDeadline) {
  IPServiceStandIn a(Answer::silent()), b(Answer::silent()), c(Answer::silent());
  // With a 50 ms hedge and a 400 ms budget the services start at about 0, 50 and 100 ms, so all
  // three are open when the time runs out.
  EXPECT_EQ(fetch({&a, &b, &c}, {50, 400}), std::nullopt);
  const auto lines = eventLines("public_ip_lookup_end");
  ASSERT_EQ(lines.size(), 3u);
  // The lines are found by label because the order in which the three requests end is not fixed.
  for (const auto* label : {"1/3", "2/3", "3/3"}) {
    int found = 0;
    for (const auto& l : lines) {
      if (l.find(std::string(" attempt=") + label + " ") == std::string::npos) continue;
      ++found;
      // Either outcome is accepted, since a request may reach its own time limit or be cut off by
      // the lookup at about the same moment.
      EXPECT_TRUE(l.find("outcome=cancelled ") != std::string::npos || l.find("outcome=timeout ") != std::string::npos)
          << l;
    }
    EXPECT_EQ(found, 1) << label;
  }
  // One request for each service: nothing is asked again after silence.
  EXPECT_EQ(a.hits() + b.hits() + c.hits(), 3);
}

TEST_F(PublicIPLookupHttp, EmptyPlanWarnsAndAsksNobody) {
  // The empty attempt id is logged as "-", and the warning is the only line because no request
  // starts.
  EXPECT_EQ(tavrin::remember_device::fetchPublicIP({}, "", tavrin::platform::http::defaultTransport()), std::nullopt);
  EXPECT_EQ(guardLines(), (std::vector<std::string>{
                              "L1 severity=warn TavrinMFA:RememberDeviceIPGuard event=public_ip_lookup_plan_empty "
                              "attemptId=-"}));
}

}  // namespace
