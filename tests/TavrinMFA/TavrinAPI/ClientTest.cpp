// The signed client against the vendor stand-in, real sockets and a fake transport, with the log file read
// back from a temporary system root.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "TavrinMFA/TavrinAPI/TavrinMFAClient.h"
#include "tavrin/platform/SystemRoot.h"
#include "tests/standins/vendor/RawHttpServer.h"
#include "tests/standins/vendor/TestCertificateAuthority.h"
#include "tests/standins/vendor/VendorStandIn.h"
#include "tests/support/TempSystemRoot.h"

using tavrin::platform::Error;
using tavrin::platform::Json;
using tavrin::platform::Url;
using tavrin::test::RawHttpServer;
using tavrin::test::ScriptedAnswer;
using tavrin::test::VendorStandIn;
namespace http = tavrin::platform::http;
using namespace std::chrono_literals;

namespace {

constexpr const char* kKey = "k3y/with space";
constexpr const char* kToken = "SYSTEMTOKEN123";
// Both paths lack a leading slash because they are joined to a base URL, as the redirect test does
// with baseURL().
constexpr const char* kInit = "api/transaction/init";
constexpr const char* kCredentials = "api/transaction/credentials";

class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.makeParents("/private/var/tmp/TavrinMFA.log");
    // Environment variables belong to the whole process, and some tests change the log level, the
    // sensitive switch or the CA file. Resetting all three here keeps the results independent of
    // test order.
    setenv("TAVRINMFA_LOG_LEVEL", "3", 1);
    unsetenv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING");
    unsetenv("TAVRIN_TEST_CA_FILE");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on against a
    // server that did not start.
    ASSERT_TRUE(standIn_.start());
  }

  // Builds a new settings object on each call, so a test can alter its copy without affecting
  // another client. The base must be a URL that parses, because the result is dereferenced at
  // once. The client shares the object, and later changes to the key or timeout reach its next
  // request.
  std::shared_ptr<TavrinMFAClientSettings> settings(const std::string& base) {
    auto s = std::make_shared<TavrinMFAClientSettings>(*Url::parse(base),
                                                       *Url::parse("http://127.0.0.1:18181/tavrin/callback"));
    s->systemToken_ = kToken;
    s->secretKey_ = kKey;
    s->requestTimeoutMs_ = 3000;
    return s;
  }

  TavrinMFAClient client(std::shared_ptr<TavrinMFAClientSettings> s = nullptr) {
    TavrinMFAClient c(s ? s : settings(standIn_.baseURL()));
    c.setDiagnosticAttemptId("ATTEMPT-1");
    c.setPreferredLanguagesForTesting(std::vector<std::string>{"en-US"});
    return c;
  }

  std::string log() const { return root_.readFile("/private/var/tmp/TavrinMFA.log"); }
  // Returns the matching lines in file order, which is the order of the calls, so tests can index
  // them by request. The needle is a plain substring, so an event name also matches longer names
  // that begin with it, unless a trailing space is included.
  std::vector<std::string> lines(const std::string& needle) const {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // For events that must be logged exactly once. A wrong count is recorded as a failure together
  // with the whole log, and the first match or an empty string is still returned. EXPECT is used
  // since ASSERT cannot stand in a function that returns a value.
  std::string line(const std::string& needle) const {
    auto all = lines(needle);
    EXPECT_EQ(all.size(), 1u) << needle << "\n" << log();
    return all.empty() ? "" : all[0];
  }

  tavrin::test::TempSystemRoot root_;
  VendorStandIn standIn_{{.secretKey = kKey}};
};

// A transport that records the request and answers as told, or never.
class FakeTransport : public http::Transport {
 public:
  // When set, start() completes the request with this at once. When empty, the callback is parked
  // in pending and the request stays open until a test calls it.
  std::optional<http::Result> answer;
  std::vector<http::Request> requests;
  std::function<void(http::Result)> pending;

  // The client calls under test go through start(), so this only fills in the interface and would
  // answer with an error.
  http::Result perform(const http::Request&) override { return Error("x", 0, "unused"); }
  std::shared_ptr<http::Task> start(const http::Request& request, std::function<void(http::Result)> done) override {
    requests.push_back(request);
    // With a ready answer, done runs before start() returns, so the client sees its completion
    // before it begins to wait. Otherwise only the latest callback is kept.
    if (answer) done(*answer); else pending = std::move(done);
    // No task object is handed back, so the client has to cope with a null one, even when its wait
    // runs out.
    return nullptr;
  }
};

}  // namespace

// The endpoint replaces whatever follows the last slash of the base path, as with any relative
// URL. "/v1/" therefore keeps its segment while "/v1" loses it, and "/v1/x?q=1" loses both the "x"
// and the query. A service under a path prefix needs the trailing slash.
TEST(ApiClient, EndpointsResolveAsRelativeReferences) {
  struct Case {
    const char *base, *init, *credentials;
  } cases[] = {
      {"https://api.example/", "https://api.example/api/transaction/init", "https://api.example/api/transaction/credentials"},
      {"https://api.example", "https://api.example/api/transaction/init", "https://api.example/api/transaction/credentials"},
      {"https://api.example/v1/", "https://api.example/v1/api/transaction/init", "https://api.example/v1/api/transaction/credentials"},
      {"https://api.example/v1", "https://api.example/api/transaction/init", "https://api.example/api/transaction/credentials"},
      {"https://api.example/v1/x?q=1", "https://api.example/v1/api/transaction/init", "https://api.example/v1/api/transaction/credentials"},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<TavrinMFAClientSettings>(*Url::parse(c.base), *Url::parse("http://127.0.0.1:1/cb"));
    TavrinMFAClient client(s);
    // Both URLs are optional values, so this stops the test before the lines below dereference an
    // empty one.
    ASSERT_TRUE(client.transactionInitURL()) << c.base;
    EXPECT_EQ(client.transactionInitURL()->absoluteString(), c.init);
    EXPECT_EQ(client.transactionCredentialsURL()->absoluteString(), c.credentials);
  }
}

TEST(ApiClient, SignatureIsLowercaseHmacOfTheCompactBody) {
  // RFC 4231 test case 2.
  EXPECT_EQ(TavrinMFAClient::hmacSHA256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The key ends at its first NUL.
  EXPECT_EQ(TavrinMFAClient::hmacSHA256Hex(std::string("Jefe\0tail", 9), "what do ya want for nothing?"),
            TavrinMFAClient::hmacSHA256Hex("Jefe", "what do ya want for nothing?"));

  auto s = std::make_shared<TavrinMFAClientSettings>(*Url::parse("https://a/"), *Url::parse("http://127.0.0.1:1/cb"));
  s->secretKey_ = kKey;
  TavrinMFAClient client(s);
  Json body = Json::parse(R"({"b":"x/y","a":1})");
  auto sig = client.signature(body);
  ASSERT_TRUE(sig);
  // Signing the same body again must give the same text, since the service computes its own
  // signature and compares.
  EXPECT_EQ(*sig, client.signature(body));
  // SHA-256 yields 32 bytes, and two hex digits for each make 64 characters.
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_EQ(sig->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The signature covers the exact bytes sent, so "b" stays ahead of "a" and the slash is signed
  // in its escaped form. Sorting the keys or leaving the slash bare would change the digest.
  EXPECT_EQ(*sig, tavrin::test::standInSignature(kKey, R"({"b":"x\/y","a":1})"));  // insertion order, "\/"

  // The client reads the key from the shared settings at each call. With an empty key it returns
  // no signature instead of one computed with an empty key, and the build-failure test relies on
  // that.
  s->secretKey_.clear();
  EXPECT_EQ(client.signature(body), std::nullopt);
}

TEST_F(ApiClientTest, InitRequestIsByteExact) {
  // The JSON is 39 bytes and the two trailing spaces bring it to the declared 41, so the parser
  // also has to accept whitespace after the object.
  RawHttpServer server(RawHttpServer::Mode::respond,
                       "HTTP/1.1 200 OK\r\nContent-Length: 41\r\n\r\n{\"status\":\"OK\",\"result\":{\"webURI\":\"x\"}}  ");
  auto c = client(settings(server.url("/")));
  // Replaces the en-US set by client(), so that the header shows the full chain of fallbacks.
  c.setPreferredLanguagesForTesting(std::vector<std::string>{"pl_PL"});
  EXPECT_EQ(c.transactionWebURI("alice", nullptr, nullptr, nullptr, nullptr, nullptr), "x");

  // Written out by hand in the order the client inserts its members and with escaped slashes,
  // because both the signature and Content-Length depend on these exact bytes. The host name comes
  // from the client's own function so that the test passes on any machine.
  const std::string body = std::string(R"({"systemToken":"SYSTEMTOKEN123","username":"alice",)") +
                           R"("callbackUrl":"http:\/\/127.0.0.1:18181\/tavrin\/callback",)" +
                           R"("params":{"appVer":"1.0.0-poc","os":"macOS-login-plugin","hostName":")" +
                           TavrinMFAClient::localizedHostName() + "\"}}";
  // Header order, spelling and line ends are all part of the comparison, so adding or moving a
  // header in the client means changing this text as well.
  const std::string expected = "POST /api/transaction/init HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                               "\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
                               "Accept-Language: pl-PL,pl;q=0.9,en-US;q=0.8,en;q=0.7\r\n"
                               "X-Tavrin-Signature: " + tavrin::test::standInSignature(kKey, body) +
                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Guards the index below and also shows that the request was sent once, without a retry.
  ASSERT_EQ(server.captured().size(), 1u);
  EXPECT_EQ(server.captured()[0], expected);
}

// The system token and signature stay with the configured service: a 3xx is the answer itself and is read
// in the usual order (empty body, then JSON), the service counting as reachable.
TEST_F(ApiClientTest, RedirectIsReadAsTheAnswerNotFollowed) {
  struct Case {
    const char* status;
    std::string body;
    // An empty body gives -7 and an unreadable one -4. A readable JSON object that is not a
    // success gives the HTTP status itself, here 302.
    long code;
  } cases[] = {
      {"307 Temporary Redirect", "", -7},
      {"308 Permanent Redirect", "<html>moved</html>", -4},
      {"302 Found", R"({"status":"ERROR","result":{"errorMessage":"moved"}})", 302},
  };
  const std::string target = standIn_.baseURL() + kInit;
  for (const auto& tc : cases) {
    RawHttpServer redirecting(RawHttpServer::Mode::respond,
                              std::string("HTTP/1.1 ") + tc.status + "\r\nLocation: " + target +
                                  "\r\nContent-Length: " + std::to_string(tc.body.size()) + "\r\n\r\n" + tc.body);
    auto c = client(settings(redirecting.url("/")));
    Error initError, credentialsError;
    // Starts as false, so the check passes only if the call itself writes true.
    bool reachable = false;
    EXPECT_EQ(c.transactionWebURI("ivy", &initError, nullptr, nullptr, nullptr, &reachable), std::nullopt) << tc.status;
    EXPECT_EQ(initError.domain, kTavrinMFAClientErrorDomain) << tc.status;
    EXPECT_EQ(initError.code, tc.code) << tc.status;
    EXPECT_TRUE(reachable) << tc.status;
    EXPECT_FALSE(c.completeTransaction("tok", &credentialsError, nullptr, nullptr)) << tc.status;
    EXPECT_EQ(credentialsError.code, tc.code) << tc.status;
    // One request for init and one for credentials, so neither was repeated after its 3xx.
    EXPECT_EQ(redirecting.captured().size(), 2u) << tc.status;
  }
  EXPECT_TRUE(standIn_.requests().empty());
}

TEST_F(ApiClientTest, StandInVerifiesBothSignedRequests) {
  auto c = client();
  bool reachable = false;
  auto uri = c.transactionWebURI("bob", nullptr, nullptr, nullptr, nullptr, &reachable);
  ASSERT_TRUE(uri);
  EXPECT_TRUE(reachable);
  EXPECT_TRUE(c.completeTransaction("ACCESS-TOKEN-XYZ", nullptr, nullptr, nullptr));
  auto requests = standIn_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/transaction/init");
  EXPECT_EQ(requests[1].path, "/api/transaction/credentials");
  // The credentials body holds just the two tokens. The user name, callback URL and params belong
  // to init.
  EXPECT_EQ(Json::parse(requests[1].body), Json::parse(R"({"systemToken":"SYSTEMTOKEN123","accessToken":"ACCESS-TOKEN-XYZ"})"));
  for (const auto& r : requests) EXPECT_TRUE(r.signatureValid) << r.path;

  // A client with another key is refused by the service; that is an answer, not a transport failure.
  auto wrong = settings(standIn_.baseURL());
  wrong->secretKey_ = "other";
  Error error;
  EXPECT_FALSE(client(wrong).transactionWebURI("bob", &error, nullptr, nullptr, nullptr, &reachable));
  EXPECT_EQ(error.code, 401);
  EXPECT_TRUE(reachable);
}

TEST_F(ApiClientTest, InitAnswersTable) {
  // Nested far deeper than any answer: refused as unreadable before anything recurses over it.
  std::string deep;
  // Builds 10000 nested objects around a single 1, with a closing brace for each. The text is
  // well-formed JSON, so its depth alone makes it unreadable, and the row expects -4 like other
  // unreadable bodies.
  for (int i = 0; i < 10000; ++i) deep += R"({"result":)";
  deep += "1" + std::string(10000, '}');
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::optional<std::string> uri;
    long code;  // error code when no URI
    // Rows show how these are found. Strings in result are preferred over top-level ones, with
    // errorMessage first and then message or reason, and values of another type are skipped:
    // errorMessage 5 gives way to "m". The exception name likewise comes from result before the
    // top level.
    std::optional<std::string> message, exception;
    bool bypassed;
  } cases[] = {
      {"ok", ScriptedAnswer::json(200, R"({"status":"OK","result":{"webURI":"https://p/1"}})"), "https://p/1", 0, {}, {}, false},
      {"ok at 500", ScriptedAnswer::json(500, R"({"status":"OK","result":{"webURI":"https://p/2"}})"), "https://p/2", 0, {}, {}, false},
      {"empty uri", ScriptedAnswer::json(200, R"({"status":"OK","result":{"webURI":""}})"), {}, 200, {}, {}, false},
      {"uri not a string", ScriptedAnswer::json(200, R"({"status":"OK","result":{"webURI":5}})"), {}, 200, {}, {}, false},
      {"lower-case ok", ScriptedAnswer::json(200, R"({"status":"ok","result":{"webURI":"https://p/3"}})"), {}, 200, {}, {}, false},
      {"bypassed", ScriptedAnswer::json(200, R"({"status":"ERROR","result":{"exception":"UserBypassedException","errorMessage":"skip"}})"),
       {}, 200, "skip", "UserBypassedException", true},
      {"top-level message", ScriptedAnswer::json(403, R"({"status":"ERROR","result":{},"message":"top","exception":"TopEx"})"),
       {}, 403, "top", "TopEx", false},
      {"number message skipped", ScriptedAnswer::json(400, R"({"status":"ERROR","result":{"errorMessage":5,"message":"m","reason":"r"},"errorMessage":"t"})"),
       {}, 400, "m", {}, false},
      {"result exception wins", ScriptedAnswer::json(400, R"({"status":"ERROR","result":{"exception":"In","reason":"why"},"exception":"Out"})"),
       {}, 400, "why", "In", false},
      {"500 json", ScriptedAnswer::json(500, R"({"status":"ERROR","result":{"errorMessage":"boom"}})"), {}, 500, "boom", {}, false},
      {"502 html", ScriptedAnswer::text(502, "text/html", "<html>Bad Gateway</html>"), {}, -4, {}, {}, false},
      {"empty body", ScriptedAnswer::text(200, "application/json", ""), {}, -7, {}, {}, false},
      {"json array", ScriptedAnswer::json(200, "[1,2]"), {}, -5, {}, {}, false},
      {"bare string", ScriptedAnswer::json(200, "\"OK\""), {}, -4, {}, {}, false},
      {"nested too deep", ScriptedAnswer::json(200, deep), {}, -4, {}, {}, false},
  };
  auto c = client();
  for (const auto& tc : cases) {
    standIn_.script(kInit, tc.answer);
    // All outputs begin with values the call has to replace, so leftovers from an earlier row
    // cannot pass. The error is the exception: success must leave it alone, which is what
    // "untouched" checks.
    Error error("untouched", 1, "untouched");
    bool bypassed = true, reachable = false;
    std::optional<std::string> message = "stale", exception = "stale";
    // The URI is returned only if status is exactly "OK" and webURI is a non-empty string. The
    // HTTP status does not decide: a 500 with such a body succeeds and a 200 with "ok" does not.
    auto uri = c.transactionWebURI("carol", &error, &bypassed, &message, &exception, &reachable);
    EXPECT_EQ(uri, tc.uri) << tc.name;
    EXPECT_TRUE(reachable) << tc.name;
    EXPECT_EQ(bypassed, tc.bypassed) << tc.name;
    EXPECT_EQ(message, tc.message) << tc.name;
    EXPECT_EQ(exception, tc.exception) << tc.name;
    if (tc.uri) {
      EXPECT_EQ(error.domain, "untouched") << tc.name;
    } else {
      EXPECT_EQ(error.domain, kTavrinMFAClientErrorDomain) << tc.name;
      EXPECT_EQ(error.code, tc.code) << tc.name;
      // A positive code is the HTTP status of a readable JSON object, and only then is there
      // something to summarise. The codes -4, -5 and -7 mean that no object was read, so the
      // summary entry is absent.
      EXPECT_EQ(error.userInfo.count(kTavrinResponseSummaryKey), tc.code > 0 ? 1u : 0u) << tc.name;
      // Also behind a negative code (an unreadable body) the answer's status is known.
      EXPECT_EQ(TavrinMFAClient::answerStatusOf(error), tc.answer.status) << tc.name;
    }
  }
  // The rows "ok" and "ok at 500".
  EXPECT_EQ(lines("outcome=weburi_available").size(), 2u);
  // Ten of the fifteen rows carry a JSON object, whether it succeeds or not. The other five (HTML,
  // empty body, array, bare string, too deep) stop before the summary.
  EXPECT_EQ(lines("event=api_response_summary").size(), 10u);
  // Index 3 is the bypass row: the empty URI, the non-string URI and the lower-case status produce
  // the three no_weburi lines before it. Adding a failing row above it shifts this index.
  const std::string bypass = lines("outcome=no_weburi")[3];
  EXPECT_NE(bypass.find("httpStatus=200 bypassedUser=1 exception=UserBypassedException errorMessage=<redacted len=4>"),
            std::string::npos) << bypass;
  // The HTML page, the bare string and the deeply nested body. The array does parse, so it is
  // reported under its own reason with the type of its root.
  EXPECT_EQ(lines("reason=invalid_json").size(), 3u);
  EXPECT_NE(line("reason=invalid_root_type").find("httpStatus=200 rootType=array"), std::string::npos);
  EXPECT_NE(line("reason=empty_response").find("httpStatus=200 bytes=0"), std::string::npos);
}

// Success here needs status "OK" and a result that is an object, even an empty one. Details are
// read more narrowly than for init: only string values of errorMessage and exception inside result
// count, so result.message and the top-level members are ignored.
TEST_F(ApiClientTest, CredentialsAnswersTable) {
  struct Case {
    const char* name;
    const char* body;
    bool ok;
    std::optional<std::string> message, exception;
  } cases[] = {
      {"ok empty result", R"({"status":"OK","result":{}})", true, {}, {}},
      {"ok without result", R"({"status":"OK"})", false, {}, {}},
      {"ok with result array", R"({"status":"OK","result":[]})", false, {}, {}},
      {"error with details", R"({"status":"ERROR","result":{"errorMessage":"denied","exception":"AccessDenied"}})", false, "denied", "AccessDenied"},
      {"top-level ignored", R"({"status":"ERROR","errorMessage":"top","exception":"Top","result":{"message":"m"}})", false, {}, {}},
      {"number message", R"({"status":"ERROR","result":{"errorMessage":7,"exception":"E"}})", false, {}, "E"},
      {"lower-case ok", R"({"status":"ok","result":{}})", false, {}, {}},
  };
  auto c = client();
  for (const auto& tc : cases) {
    // Rows that should fail answer with 409, so the code checked below can only come from the HTTP
    // status. The body decides the outcome.
    standIn_.script(kCredentials, ScriptedAnswer::json(tc.ok ? 200 : 409, tc.body));
    Error error("untouched", 1, "untouched");
    std::optional<std::string> message = "stale", exception = "stale";
    EXPECT_EQ(c.completeTransaction("tok", &error, &message, &exception), tc.ok) << tc.name;
    EXPECT_EQ(message, tc.message) << tc.name;
    EXPECT_EQ(exception, tc.exception) << tc.name;
    if (tc.ok) {
      EXPECT_EQ(error.domain, "untouched");
    } else {
      EXPECT_EQ(error.code, 409) << tc.name;
      EXPECT_EQ(error.description, "Tavrin transaction/credentials did not return success.");
      // Unlike init, a refused credentials call attaches no response summary to its error, though
      // the HTTP status can still be read from it.
      EXPECT_EQ(error.userInfo.count(kTavrinResponseSummaryKey), 0u);
      EXPECT_EQ(TavrinMFAClient::answerStatusOf(error), 409) << tc.name;
    }
  }
  EXPECT_EQ(lines("outcome=success").size(), 1u);
  // Index 2 is "error with details", after the two "OK" rows that lack a result object. The
  // message "denied" is logged by its length, 6, while the exception name stays readable.
  EXPECT_NE(lines("outcome=failure")[2].find("httpStatus=409 exception=AccessDenied errorMessage=<redacted len=6>"),
            std::string::npos);
}

TEST_F(ApiClientTest, AbsentOutParametersStillGiveResultAndLines) {
  standIn_.script(kInit, ScriptedAnswer::json(200, R"({"status":"ERROR","result":{"exception":"UserBypassedException"}})"));
  auto c = client();
  EXPECT_EQ(c.transactionWebURI("dave", nullptr, nullptr, nullptr, nullptr, nullptr), std::nullopt);
  // The bypass flag is logged as 0 when the caller passes no pointer for it, although the
  // exception name is still read and logged. In the table above, with a pointer, the same
  // exception gives 1.
  EXPECT_NE(line("outcome=no_weburi").find("bypassedUser=0 exception=UserBypassedException errorMessage="), std::string::npos);

  // The temporary server lives only until the end of this statement. What remains is the number of
  // a port that nobody listens on any more, so the connection is refused with -1004.
  auto dead = settings("http://127.0.0.1:" + std::to_string(RawHttpServer(RawHttpServer::Mode::drop).port()) + "/");
  EXPECT_EQ(client(dead).transactionWebURI("dave", nullptr, nullptr, nullptr, nullptr, nullptr), std::nullopt);
  // No HTTP answer arrived, so the status is logged as -1 and the error is described by its domain
  // and code.
  EXPECT_NE(line("outcome=transport_error").find("reachable=0 httpStatus=-1 errorDomain=NSURLErrorDomain errorCode=-1004"),
            std::string::npos);

  standIn_.script(kCredentials, ScriptedAnswer::json(400, R"({"status":"ERROR","result":{"errorMessage":"no"}})"));
  EXPECT_FALSE(c.completeTransaction("tok", nullptr, nullptr, nullptr));
  EXPECT_NE(line("outcome=failure").find("exception= errorMessage="), std::string::npos);
}

TEST_F(ApiClientTest, TransportFailuresAndReachability) {
  RawHttpServer stalling(RawHttpServer::Mode::stall);
  // The certificate files live inside the fixture's temporary root, so each run makes its own set.
  // The directory has to exist before they are written.
  const std::string dir = root_.root() + "/tls";
  std::filesystem::create_directories(dir);
  auto files = tavrin::test::makeTestCertificates(dir);
  VendorStandIn tls({.secretKey = kKey, .certFile = files.certFile, .keyFile = files.keyFile});
  ASSERT_TRUE(tls.start());
  // Only the stalling server needs the timeout to end the request; the others end by their own event, so
  // their bound is generous (a TLS handshake under a sanitizer takes longer than a guess).
  struct Case {
    const char* name;
    std::string base;
    long code;
    // Says whether a server was there at all. An untrusted certificate still counts as reachable,
    // because something had to present it, while a refused connection, an unknown host and silence
    // do not.
    bool reachable;
    long long timeoutMs;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(RawHttpServer(RawHttpServer::Mode::drop).port()) + "/", -1004,
       false, 30000},
      {"unresolvable", "http://no-such-host.invalid/", -1003, false, 30000},
      {"never answers", stalling.url("/"), -1001, false, 300},
      {"untrusted certificate", tls.baseURL(), -1202, true, 30000},
  };
  for (const auto& tc : cases) {
    auto s = settings(tc.base);
    s->requestTimeoutMs_ = tc.timeoutMs;
    auto c = client(s);
    Error error;
    // Starts as the opposite of the expected value, so the call has to write it in each row.
    bool reachable = !tc.reachable;
    EXPECT_EQ(c.transactionWebURI("erin", &error, nullptr, nullptr, nullptr, &reachable), std::nullopt) << tc.name;
    EXPECT_EQ(error.domain, tavrin::platform::kURLErrorDomain) << tc.name;
    EXPECT_EQ(error.code, tc.code) << tc.name;
    EXPECT_EQ(reachable, tc.reachable) << tc.name;
    Error credentialsError;
    EXPECT_FALSE(c.completeTransaction("tok", &credentialsError, nullptr, nullptr));
    EXPECT_EQ(credentialsError.code, tc.code) << tc.name;
    // Zero means that no HTTP status was received, which tells these errors apart from an answer
    // that could not be read.
    EXPECT_EQ(TavrinMFAClient::answerStatusOf(credentialsError), 0) << tc.name;
  }
  // The session's own timeout fired before the wait deadline.
  EXPECT_EQ(lines("event=api_request_end").size(), 8u);
  for (const auto& l : lines("event=api_request_end")) {
    EXPECT_NE(l.find("severity=warn"), std::string::npos);
    // timedOut refers to the client's own wait, not to the transport's timeout. It is 0 even for
    // the stalling server, where the transport reported -1001 itself.
    EXPECT_NE(l.find("timedOut=0 error=domain=NSURLErrorDomain code="), std::string::npos);
  }

  // Trusted through the seam, the HTTPS path works end to end.
  setenv("TAVRIN_TEST_CA_FILE", files.caFile.c_str(), 1);
  // A new client is made after the CA variable is set, for the same server that was refused in the
  // table.
  auto c = client(settings(tls.baseURL()));
  EXPECT_TRUE(c.transactionWebURI("erin", nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(c.completeTransaction("tok", nullptr, nullptr, nullptr));
  // The last request recorded is the credentials call, so this checks the signature of the second
  // step over HTTPS.
  EXPECT_TRUE(tls.requests().back().signatureValid);
}

// No answer is set at first, so the request stays pending and the client's own deadline has to end
// it. Later rounds set an answer and look at the timeout values the transport was given.
TEST_F(ApiClientTest, WaitDeadlineAndTimeoutsThroughAFakeTransport) {
  auto fake = std::make_shared<FakeTransport>();
  auto s = settings("https://api.example/");
  // Zero is logged as configured, but the transport receives at least 1 ms, as the checks on the
  // request show.
  s->requestTimeoutMs_ = 0;
  TavrinMFAClient c(s, fake);
  // The slack is the extra time the client waits beyond the request timeout. Shortening it lets
  // the test reach the deadline in about 50 ms.
  c.setWaitSlackForTesting(50ms);
  bool reachable = true;
  Error error;
  EXPECT_EQ(c.transactionWebURI("fay", &error, nullptr, nullptr, nullptr, &reachable), std::nullopt);
  EXPECT_EQ(error.domain, tavrin::platform::kURLErrorDomain);
  // The same code as a timeout reported by the transport, so callers handle both alike. The
  // description and timedOut=1 in the log tell them apart.
  EXPECT_EQ(error.code, -1001);
  EXPECT_EQ(error.description, "Tavrin request timed out before callback completed.");
  EXPECT_FALSE(reachable);
  ASSERT_EQ(fake->requests.size(), 1u);
  EXPECT_EQ(fake->requests[0].requestTimeout, 1ms);
  EXPECT_EQ(fake->requests[0].resourceTimeout, 1ms);
  EXPECT_FALSE(fake->requests[0].followRedirects);
  EXPECT_NE(line("event=api_request_start").find("method=POST url=<redacted-url scheme=https host=api.example pathPresent=1 "
                                                "queryPresent=0 userInfoPresent=0 len=40> timeoutMs=0 bodyBytes="),
            std::string::npos);
  // The duration varies from run to run, so the line is checked in two pieces around it.
  EXPECT_NE(line("event=api_request_end").find("httpStatus=-1 durationMs="), std::string::npos);
  EXPECT_NE(line("event=api_request_end").find("responseBytes=0 timedOut=1 error=<none>"), std::string::npos);
  // A completion after the caller gave up lands in slots nobody reads any more.
  fake->pending(http::Response{200, {}, "{}", ""});

  // Values pass through as configured; an error that arrived in time wins over everything else.
  struct Case {
    long long configured;
    std::chrono::milliseconds expected;
  } timeouts[] = {{20000, 20000ms}, {-5, 1ms}, {1, 1ms}};
  for (const auto& t : timeouts) {
    // Changes the settings that the existing client already shares, so the next request must pick
    // up the new value without a new client. A negative value is raised to 1 ms like zero, and 1
    // ms itself is kept.
    s->requestTimeoutMs_ = t.configured;
    // The fake now completes inside start(), so even with a 1 ms timeout the result is there
    // before the wait. The caller gets -1005, not the client's own -1001.
    fake->answer = Error(tavrin::platform::kURLErrorDomain, -1005, "lost");
    EXPECT_EQ(c.transactionWebURI("fay", &error, nullptr, nullptr, nullptr, &reachable), std::nullopt);
    EXPECT_EQ(error.code, -1005);
    EXPECT_EQ(fake->requests.back().requestTimeout, t.expected);
    EXPECT_EQ(fake->requests.back().resourceTimeout, t.expected);
  }
}

TEST_F(ApiClientTest, BuildFailuresSendNothing) {
  auto s = settings(standIn_.baseURL());
  // Without a key no signature can be made, so both operations stop before a request exists.
  s->secretKey_.clear();
  auto c = client(s);
  Error error;
  bool reachable = false;
  EXPECT_EQ(c.transactionWebURI("gus", &error, nullptr, nullptr, nullptr, &reachable), std::nullopt);
  EXPECT_EQ(error.code, -3);
  EXPECT_EQ(error.description, "Could not sign transaction/init request.");
  // It began as false and ends as true: a request that could not be signed tells nothing about the
  // network, so it is not reported as an unreachable service.
  EXPECT_TRUE(reachable);
  EXPECT_FALSE(c.completeTransaction("tok", &error, nullptr, nullptr));
  EXPECT_EQ(error.code, -3);
  EXPECT_EQ(error.description, "Could not sign Tavrin transaction/credentials request.");
  EXPECT_EQ(TavrinMFAClient::answerStatusOf(error), 0);  // nothing was sent, so nothing answered
  EXPECT_EQ(lines("reason=signature_unavailable").size(), 2u);

  // Calls the lower layer directly with an empty signature. The public operations stop earlier
  // with -3, so this is how the test reaches the check that gives -2.
  auto direct = c.performRequest("transaction/init", Json::object(), c.transactionInitURL(), "");
  EXPECT_FALSE(direct.response);
  EXPECT_EQ(direct.error->code, -2);
  EXPECT_EQ(direct.error->description, "Tavrin request is missing URL, body, or signature.");
  // No request was made, so the status has the same -1 that is logged after a transport failure.
  EXPECT_EQ(direct.statusCode, -1);
  EXPECT_NE(line("reason=missing_body_or_signature").find("severity=error TavrinMFA:TavrinClient event=api_request_build_failed "
                                                          "attemptId=ATTEMPT-1 operation=transaction/init"),
            std::string::npos);
  // Covers all three attempts, the two unsigned operations and the direct call.
  EXPECT_TRUE(standIn_.requests().empty());
}

TEST_F(ApiClientTest, RawLinesFollowTheDebugAndSensitiveSwitches) {
  struct Case {
    const char* level;
    const char* sensitive;
    // Whether the clear copies of the raw lines are expected. They need level 3 and the switch
    // together, so each of the first two rows leaves out one condition.
    bool twins;
  } cases[] = {{"1", "1", false}, {"3", "0", false}, {"3", "1", true}};
  for (const auto& tc : cases) {
    // Starts each row with an empty log, since the counts below are for one row's two requests
    // only.
    std::filesystem::remove(root_.path("/private/var/tmp/TavrinMFA.log"));
    setenv("TAVRINMFA_LOG_LEVEL", tc.level, 1);
    setenv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING", tc.sensitive, 1);
    auto s = settings(standIn_.baseURL());
    // Turns the raw request and response lines on. The environment variables decide only about
    // their sensitive copies.
    s->debugTavrinRequests_ = true;
    auto c = client(s);
    ASSERT_TRUE(c.transactionWebURI("hank", nullptr, nullptr, nullptr, nullptr, nullptr)) << tc.level;
    ASSERT_TRUE(c.completeTransaction("ACCESS-TOKEN-XYZ", nullptr, nullptr, nullptr));
    const std::string all = log();
    // The trailing space matters: without it the needle would also match api_raw_request_sensitive
    // and the count would double in the third row.
    EXPECT_EQ(lines("event=api_raw_request ").size(), 2u) << all;
    EXPECT_EQ(lines("event=api_raw_response ").size(), 2u) << all;
    EXPECT_EQ(lines("event=api_raw_request_sensitive").size(), tc.twins ? 2u : 0u) << all;
    EXPECT_EQ(lines("event=api_raw_response_sensitive").size(), tc.twins ? 2u : 0u) << all;
    // The signing key must not appear in any line, not even in the sensitive copies.
    EXPECT_EQ(all.find(kKey), std::string::npos);
    // Taken from the last request, the credentials call, because a signature depends on the body
    // and cannot be a constant here.
    const std::string signature = standIn_.requests().back().header("X-Tavrin-Signature").value_or("?");
    for (const std::string& secret : {std::string(kToken), std::string("ACCESS-TOKEN-XYZ"), signature}) {
      // In clear only inside the sensitive twins, which need level 3 and the switch.
      for (const auto& l : lines(secret)) {
        EXPECT_TRUE(tc.twins) << l;
        EXPECT_NE(l.find("_sensitive"), std::string::npos) << l;
        EXPECT_NE(l.find("privacy=sensitive"), std::string::npos) << l;
      }
    }
    // Index 0 is the init request and index 1 the credentials request, in the order of the two
    // calls above.
    const std::string raw = lines("event=api_raw_request ")[0];
    EXPECT_NE(raw.find(" level=3 "), std::string::npos) << raw;  // written whatever the current level
    EXPECT_NE(raw.find("severity=trace TavrinMFA:TavrinClient event=api_raw_request attemptId=ATTEMPT-1 "), std::string::npos);
    EXPECT_NE(raw.find("operation=transaction/init url=<redacted-url scheme=http host=127.0.0.1 pathPresent=1 "), std::string::npos);
    // The lengths follow from the fixture: the callback URL has 38 characters, SYSTEMTOKEN123 has
    // 14, "hank" has 4 and a signature has 64. Keys are sorted here, unlike in the body that is
    // sent.
    EXPECT_NE(raw.find("signature=<redacted len=64> timeoutMs=3000 body={\"callbackUrl\":\"<redacted len=38>\","
                       "\"params\":\"<redacted dict keys=appVer,hostName,os>\",\"systemToken\":\"<redacted len=14>\","
                       "\"username\":\"<redacted len=4>\"}"),
              std::string::npos) << raw;
    // Index 1 is the credentials answer. {"status":"OK","result":{}} is 27 bytes, and the length
    // 16 is that of "application/json".
    EXPECT_NE(lines("event=api_raw_response ")[1].find("httpStatus=200 bytes=27 contentType=<redacted len=16> "
                                                       "body={\"result\":\"<redacted dict keys=<none>>\",\"status\":\"OK\"}"),
              std::string::npos) << all;
  }
}

TEST_F(ApiClientTest, InterpretationTwinsShowUriAndMessagesOnlyWithTheSensitiveSwitch) {
  // The fixed start of each such line. It is matched together with the fields only when the switch
  // is off, since the clear lines also carry a privacy mark that is checked separately.
  const std::string twin = "severity=trace TavrinMFA:TavrinClient event=api_response_sensitive attemptId=ATTEMPT-1 ";
  // The same four calls run with the switch off and then on, and both runs must write the same
  // number of these lines. Only the form of the value differs.
  for (const char* sensitive : {"0", "1"}) {
    std::filesystem::remove(root_.path("/private/var/tmp/TavrinMFA.log"));
    setenv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING", sensitive, 1);
    const bool clear = std::string(sensitive) == "1";
    auto c = client();
    standIn_.script(kInit, ScriptedAnswer::json(200, R"({"status":"OK","result":{"webURI":"https://p/SECRET-URI"}})"));
    ASSERT_TRUE(c.transactionWebURI("ivy", nullptr, nullptr, nullptr, nullptr, nullptr));
    standIn_.script(kInit, ScriptedAnswer::json(403, R"({"status":"ERROR","result":{"errorMessage":"INIT-MSG"}})"));
    EXPECT_FALSE(c.transactionWebURI("ivy", nullptr, nullptr, nullptr, nullptr, nullptr));
    // No message, no twin.
    standIn_.script(kInit, ScriptedAnswer::json(403, R"({"status":"ERROR","result":{"errorMessage":""}})"));
    EXPECT_FALSE(c.transactionWebURI("ivy", nullptr, nullptr, nullptr, nullptr, nullptr));
    standIn_.script(kCredentials, ScriptedAnswer::json(409, R"({"status":"ERROR","result":{"errorMessage":"CRED-MSG"}})"));
    std::optional<std::string> message;
    EXPECT_FALSE(c.completeTransaction("tok", nullptr, &message, nullptr));

    const auto twins = lines("event=api_response_sensitive");
    // Three lines from four calls: the URI, the init message and the credentials message. The
    // answer with an empty message adds none.
    ASSERT_EQ(twins.size(), 3u) << log();
    // Listed in the order of the calls, because the loop compares them with the log lines by
    // index.
    const struct {
      std::string fields, value;
    } expected[] = {{"operation=transaction/init webURI=", "https://p/SECRET-URI"},
                    {"operation=transaction/init errorMessage=", "INIT-MSG"},
                    {"operation=transaction/credentials errorMessage=", "CRED-MSG"}};
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& l = twins[i];
      if (clear) {
        EXPECT_NE(l.find(expected[i].value), std::string::npos) << l;
        EXPECT_NE(l.find("privacy=sensitive"), std::string::npos) << l;
        EXPECT_NE(l.find(expected[i].fields), std::string::npos) << l;
      } else {
        // Only the length may show: the URI has 20 characters and each message has 8.
        const std::string redacted = "<redacted len=" + std::to_string(expected[i].value.size()) + ">";
        EXPECT_NE(l.find(twin + expected[i].fields + redacted), std::string::npos) << l;
      }
    }
    for (const char* value : {"SECRET-URI", "INIT-MSG", "CRED-MSG"}) {
      // Searches the whole log, not just these lines. With the switch off a single hit fails, and
      // with it on a hit is allowed only in an api_response_sensitive line, so a value copied into
      // an ordinary line is caught in both runs.
      for (const auto& l : lines(value)) EXPECT_TRUE(clear && l.find("event=api_response_sensitive") != std::string::npos) << l;
    }
  }
}
