// The libcurl transport against real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "tavrin/platform/Http.h"
#include "tests/standins/vendor/RawHttpServer.h"
#include "tests/standins/vendor/TestCertificateAuthority.h"
#include "tests/standins/vendor/VendorStandIn.h"
#include "tests/support/LoopbackPort.h"

namespace http = tavrin::platform::http;
using tavrin::platform::Error;
using tavrin::test::RawHttpServer;
using namespace std::chrono_literals;

namespace {

// Drives http::defaultTransport() against servers started inside the tests and checks what goes
// over the wire and what comes back. A request from post() is adjusted for the case at hand, then
// handed to perform(), which returns a Response or an Error, or to start(), which reports the same
// result through a completion. HTTP statuses such as 307 and 401 count as responses, while
// transport failures arrive as errors with URL error codes. The certificate test also depends on a
// process-wide environment variable, so the order of its steps matters.
const char* kOkResponse = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Extra: one\r\nContent-Length: 2\r\n\r\n{}";

// Baseline request that callers copy and alter. The body is 9 bytes long and the header order is
// significant, since the first test compares both with the raw bytes received.
http::Request post(const std::string& url) {
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"X-First", "1"}, {"Content-Type", "application/json"}, {"X-Last", "z"}};
  r.body = R"({"a":"b"})";
  r.requestTimeout = 2000ms;
  r.resourceTimeout = 5000ms;
  return r;
}

std::string tempDir() {
  std::string dir = std::filesystem::temp_directory_path().string() + "/tavrin-http-XXXXXX";
  // mkdtemp overwrites the XXXXXX in place, so it needs the string's own writable buffer, and dir
  // holds the real name afterwards.
  if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp");
  return dir;
}

}  // namespace

TEST(HttpTransport, SendsHeadersExactlyAsGivenAndReadsTheAnswer) {
  RawHttpServer server(RawHttpServer::Mode::respond, kOkResponse);
  auto result = http::defaultTransport()->perform(post(server.url("/p?q=1")));
  ASSERT_TRUE(std::holds_alternative<http::Response>(result));
  const auto& response = std::get<http::Response>(result);
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(response.body, "{}");
  // The server sends X-Extra, so this lookup passes only if header names are matched without
  // regard to case.
  EXPECT_EQ(response.header("x-extra"), "one");
  EXPECT_EQ(response.header("Missing"), std::nullopt);

  auto captured = server.captured();
  ASSERT_EQ(captured.size(), 1u);
  // The whole request is compared as one string, so an added, missing or reordered header fails
  // the test. The port has to be spliced in because it is known only at run time.
  const std::string expected = "POST /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                               "\r\nX-First: 1\r\nContent-Type: application/json\r\nX-Last: z\r\n"
                               "Content-Length: 9\r\n\r\n{\"a\":\"b\"}";
  EXPECT_EQ(captured[0], expected);  // no Accept, Expect, User-Agent or form content type of curl's own
}

TEST(HttpTransport, MapsTransportFailuresToUrlErrorCodes) {
  const tavrin::test::LoopbackPort refusing(tavrin::test::LoopbackPort::Hold::refusing);
  ASSERT_NE(refusing.port, 0);
  RawHttpServer dropping(RawHttpServer::Mode::drop);
  RawHttpServer stalling(RawHttpServer::Mode::stall);
  // The .invalid domain is reserved and never resolves, so that case needs no server. The ftp case
  // has none either and must fail on its scheme.
  struct Case {
    const char* name;
    std::string url;
    long code;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(refusing.port) + "/", tavrin::platform::url_error::kCannotConnectToHost},
      {"unresolvable", "http://no-such-host.invalid/", tavrin::platform::url_error::kCannotFindHost},
      {"dropped", dropping.url(), tavrin::platform::url_error::kNetworkConnectionLost},
      {"idle", stalling.url(), tavrin::platform::url_error::kTimedOut},
      {"scheme", "ftp://127.0.0.1/", tavrin::platform::url_error::kUnsupportedURL},
  };
  for (const auto& c : cases) {
    auto request = post(c.url);
    // Ends the idle case after 300 ms. The 5 s resource timeout from post() is far off, so it is
    // the request timeout that is tested here.
    request.requestTimeout = 300ms;
    auto result = http::defaultTransport()->perform(request);
    ASSERT_TRUE(std::holds_alternative<Error>(result)) << c.name;
    EXPECT_EQ(std::get<Error>(result).domain, tavrin::platform::kURLErrorDomain) << c.name;
    EXPECT_EQ(std::get<Error>(result).code, c.code) << c.name;
  }
}

// An answer longer than the request's cap ends as a bad server response (reached, not lost), whether
// its length was announced, streamed without end, or hidden in endless header lines.
TEST(HttpTransport, AnswersPastTheCapFailAsABadServerResponse) {
  // The blank line closes the headers and no Content-Length is given, so the client cannot know
  // the body's size in advance.
  const std::string streamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  RawHttpServer streaming(RawHttpServer::Mode::stream, streamHead);
  // This head stops after the status line without a blank line, so the header block stays open
  // while padding lines arrive.
  RawHttpServer headerFlood(RawHttpServer::Mode::stream, "HTTP/1.1 200 OK\r\n",
                            "X-Pad: " + std::string(1000, 'a') + "\r\n");
  // Announces 1048577 bytes, one more than 1024 * 1024, but sends only two. Counting received
  // bytes would never reach the cap, so the announced length itself must be checked.
  RawHttpServer announced(RawHttpServer::Mode::respond, "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n{}");
  // Its body is the two bytes {}, which puts the limit between the last two cases: a cap of 2
  // accepts it and a cap of 1 does not.
  RawHttpServer small(RawHttpServer::Mode::respond, kOkResponse);
  struct Case {
    const char* name;
    std::string url;
    std::size_t cap;
    std::optional<std::string> body;  // the answer read, or none for -1011
  } cases[] = {
      {"endless body", streaming.url(), 1024 * 1024, std::nullopt},
      {"endless body, small cap", streaming.url(), 4096, std::nullopt},
      {"endless headers", headerFlood.url(), 1024 * 1024, std::nullopt},
      {"announced past the cap", announced.url(), 1024 * 1024, std::nullopt},
      {"exactly the cap", small.url(), 2, "{}"},
      {"one byte past the cap", small.url(), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = post(c.url);
    request.method = "GET";
    request.body.clear();
    request.maxBodyBytes = c.cap;
    request.resourceTimeout = 20000ms;  // a missing cap would run into this instead
    auto result = http::defaultTransport()->perform(request);
    if (c.body) {
      ASSERT_TRUE(std::holds_alternative<http::Response>(result));
      EXPECT_EQ(std::get<http::Response>(result).body, *c.body);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Error>(result));
    EXPECT_EQ(std::get<Error>(result).domain, tavrin::platform::kURLErrorDomain);
    EXPECT_EQ(std::get<Error>(result).code, tavrin::platform::url_error::kBadServerResponse);
  }
}

TEST(HttpTransport, ResourceTimeoutBoundsTheWholeTransfer) {
  RawHttpServer stalling(RawHttpServer::Mode::stall);
  auto request = post(stalling.url());
  // The reverse of the idle case above: the request timeout is a minute away, so a timeout at 300
  // ms can only come from the resource limit.
  request.requestTimeout = 60000ms;
  request.resourceTimeout = 300ms;
  auto result = http::defaultTransport()->perform(request);
  ASSERT_TRUE(std::holds_alternative<Error>(result));
  EXPECT_EQ(std::get<Error>(result).code, tavrin::platform::url_error::kTimedOut);
}

TEST(HttpTransport, CancelEndsAStartedRequestOnceWithCancelled) {
  RawHttpServer stalling(RawHttpServer::Mode::stall);
  std::atomic<int> calls{0};
  std::promise<http::Result> done;
  // Goes with the completion: once the transport has dropped it, no further call can come.
  std::promise<void> released;
  // A shared_ptr built with a deleter runs it even for a null pointer, so released is set when the
  // last copy goes. It is declared after released and therefore destroyed before it.
  std::shared_ptr<void> releaseSignal(nullptr, [&released](void*) { released.set_value(); });
  auto task = http::defaultTransport()->start(post(stalling.url()), [&, releaseSignal](http::Result r) {
    // Setting a promise twice throws, so a repeated completion is only counted here and shows up
    // in the final check of calls.
    if (calls++ == 0) done.set_value(std::move(r));
  });
  // Drops the test's own copy. Otherwise released could not be set while the test waits for it,
  // and that wait would time out.
  releaseSignal.reset();
  task->cancel();
  // A repeated cancel must not deliver a second completion.
  task->cancel();
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto result = future.get();
  ASSERT_TRUE(std::holds_alternative<Error>(result));
  EXPECT_EQ(std::get<Error>(result).code, tavrin::platform::url_error::kCancelled);
  // Waiting for the release first makes the count final; read earlier, it could miss a late second
  // call.
  ASSERT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpTransport, RedirectsAreFollowedOnlyWhenAsked) {
  // Created first because the redirecting server's canned answer contains this server's URL.
  RawHttpServer target(RawHttpServer::Mode::respond, kOkResponse);
  RawHttpServer redirecting(RawHttpServer::Mode::respond,
                            "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target.url("/moved") +
                                "\r\nContent-Length: 0\r\n\r\n");
  auto request = post(redirecting.url());
  request.followRedirects = false;
  auto kept = http::defaultTransport()->perform(request);
  ASSERT_TRUE(std::holds_alternative<http::Response>(kept));
  EXPECT_EQ(std::get<http::Response>(kept).statusCode, 307);
  // The 307 alone would not prove that the target was left alone; its empty capture list does.
  EXPECT_TRUE(target.captured().empty());

  request.followRedirects = true;
  auto followed = http::defaultTransport()->perform(request);
  ASSERT_TRUE(std::holds_alternative<http::Response>(followed));
  EXPECT_EQ(std::get<http::Response>(followed).statusCode, 200);
  // The response carries the final URL, not the one requested.
  EXPECT_EQ(std::get<http::Response>(followed).url, target.url("/moved"));
}

TEST(HttpTransport, TrustsTheTestAuthorityOnlyThroughTheSeam) {
  const std::string dir = tempDir();
  const std::string otherDir = tempDir();
  auto files = tavrin::test::makeTestCertificates(dir);
  // A second, unrelated authority, which did not issue the server's certificate.
  auto other = tavrin::test::makeTestCertificates(otherDir);
  tavrin::test::VendorStandIn server({.secretKey = "k", .certFile = files.certFile, .keyFile = files.keyFile});
  ASSERT_TRUE(server.start());
  auto request = post(server.baseURL() + "api/transaction/init");

  setenv("TAVRIN_TEST_CA_FILE", files.caFile.c_str(), 1);
  auto trusted = http::defaultTransport()->perform(request);
  ASSERT_TRUE(std::holds_alternative<http::Response>(trusted));
  EXPECT_EQ(std::get<http::Response>(trusted).statusCode, 401);  // reached the service; unsigned request

  // The same request must now fail, first with the wrong authority and then with the variable
  // unset. This holds only if the setting is applied anew to each request and no earlier trusted
  // connection is reused. The cast gives both list elements the same type, which the braced list
  // needs.
  for (const char* ca : {other.caFile.c_str(), static_cast<const char*>(nullptr)}) {
    if (ca) setenv("TAVRIN_TEST_CA_FILE", ca, 1); else unsetenv("TAVRIN_TEST_CA_FILE");
    auto refused = http::defaultTransport()->perform(request);
    ASSERT_TRUE(std::holds_alternative<Error>(refused));
    EXPECT_EQ(std::get<Error>(refused).code, tavrin::platform::url_error::kServerCertificateUntrusted);
  }
  server.stop();
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(otherDir);
}
