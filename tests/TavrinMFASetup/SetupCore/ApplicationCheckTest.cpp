#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <future>
#include <regex>

#include "TavrinMFASetup/SetupCore/ApplicationCheck.h"
#include "tavrin/platform/Json.h"
#include "tests/standins/vendor/VendorStandIn.h"
#include "tests/support/TempSystemRoot.h"

using tavrin::test::ScriptedAnswer;
using tavrin::test::VendorStandIn;
namespace http = tavrin::platform::http;
using E = ApplicationCheckError;

namespace {

constexpr const char* kKey = "stand-in-secret";
constexpr const char* kToken = "stand-in-token";

// A std::map iterates in key order, so the order written here does not matter: the body expected
// below starts with lastInstallDate although silentMode comes first here.
const std::map<std::string, std::string> kParams{{"silentMode", "True"},
                                                 {"lastVersion", ""},
                                                 {"lastInstallDate", ""},
                                                 {"systemVersion", "Version 14.5 (Build 23F79)"},
                                                 {"systemBuild", "23F79"}};

SetupInput inputFor(std::string url, std::string key = kKey) {
  SetupInput in;
  in.apiBaseURL = std::move(url);
  in.systemToken = kToken;
  in.secretKey = std::move(key);
  return in;
}

// Blocks until the completion has run, which may happen on another thread. The promise is captured
// by reference and stays alive because get() returns only after set_value. A completion that never
// came would hang the test, and a second one would make set_value throw.
ApplicationCheckResult runCheck(ApplicationCheckService& service, const SetupInput& in) {
  std::promise<ApplicationCheckResult> done;
  auto future = done.get_future();
  service.checkApplication(in, "2.3.4", kParams, [&done](ApplicationCheckResult r) { done.set_value(std::move(r)); });
  return future.get();
}

// GoogleTest builds a new fixture object for each test, so scripted answers and recorded requests
// do not carry over from one test to the next.
class SetupCheckApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    stand = std::make_unique<VendorStandIn>(VendorStandIn::Options{.secretKey = kKey});
    ASSERT_TRUE(stand->start());
    // The stand-in's base without its trailing slash, with blanks around.
    std::string base = stand->baseURL();
    base.pop_back();
    // The service has to trim the blanks and put the slash back before adding its path; the first
    // test sees the result as the recorded path /api/app/init.
    url = "  " + base + " \n";
  }
  std::unique_ptr<VendorStandIn> stand;
  std::string url;
};

TEST_F(SetupCheckApplication, SignedOkAnswerIsAcceptedAndTheRequestIsSignedAndSorted) {
  ApplicationCheckService service;
  EXPECT_EQ(runCheck(service, inputFor(url, std::string(" ") + kKey + "\n")), std::nullopt);

  const auto requests = stand->requests();
  // Exactly one request also rules out a silent retry, and guards the index below.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/app/init");
  EXPECT_TRUE(r.signatureValid) << "signed with the trimmed key over the exact bytes sent";
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("Accept-Language"), std::nullopt);
  // Compared as text and not as parsed JSON, because the signature covers bytes: a change in key
  // order or spacing would give another body to sign. The parameters travel as one object inside
  // an array.
  EXPECT_EQ(r.body,
            R"x({"appVer":"2.3.4","params":[{"lastInstallDate":"","lastVersion":"","silentMode":"True",)x"
            R"x("systemBuild":"23F79","systemVersion":"Version 14.5 (Build 23F79)"}],"systemToken":"stand-in-token"})x");
}

TEST_F(SetupCheckApplication, ServiceAnswersThatFail) {
  const std::string okBody = R"({"status":"OK"})";
  // The signature has the right form, 64 hex digits, so it is refused by the comparison and not by
  // the format check.
  ScriptedAnswer wrongSignature = ScriptedAnswer::json(200, okBody);
  wrongSignature.headers = {{"X-Tavrin-Signature", std::string(64, 'a')}};
  // The header keeps the signature of the first body. The added blank leaves the JSON meaning the
  // same, so only a check over the raw bytes can notice the change.
  ScriptedAnswer changedAfterSigning = stand->signedJson(200, okBody);
  changedAfterSigning.body = R"({"status":"OK" })";
  // The cases also fix the order of the checks. A signed 401 with an OK body and a 500 with an
  // ERROR body both end as their status, while a 400 is decoded for its reason. An unsigned body
  // that is not JSON gives invalidResponse and not a signature error, so decoding comes before the
  // signature check.
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    ApplicationCheckError expected;
  } cases[] = {
      {"wrong signature", wrongSignature, E::invalidResponseSignature{}},
      {"body changed after signing", changedAfterSigning, E::invalidResponseSignature{}},
      {"unsigned OK", ScriptedAnswer::json(200, okBody), E::invalidResponseSignature{}},
      {"401 even when signed", stand->signedJson(401, okBody), E::unexpectedHTTPStatus{401}},
      {"500", ScriptedAnswer::json(500, R"({"status":"ERROR"})"), E::unexpectedHTTPStatus{500}},
      {"redirect not followed", ScriptedAnswer{302, "text/plain", "", {}, {{"Location", "/elsewhere"}}},
       E::unexpectedHTTPStatus{302}},
      {"not JSON", ScriptedAnswer::text(200, "text/html", "<html>maintenance</html>"), E::invalidResponse{}},
      {"empty body", ScriptedAnswer::json(200, ""), E::invalidResponse{}},
      {"service ERROR", ScriptedAnswer::json(400, R"({"status":"ERROR","result":{"exception":"ApplicationNotFoundException"}})"),
       E::invalidSystemToken{}},
  };
  // The answers are queued for one path before the first request and handed out in turn, so both
  // loops must walk the table in the same order and each case must send exactly one request.
  for (const auto& c : cases) stand->script("api/app/init", c.answer);
  ApplicationCheckService service;
  for (const auto& c : cases) EXPECT_EQ(runCheck(service, inputFor(url)), c.expected) << c.name;
}

TEST_F(SetupCheckApplication, UpperCaseSignatureWithLineBreakIsAccepted) {
  ScriptedAnswer answer = stand->appInitSuccess();
  std::string signature = answer.headers.at(0).second;
  for (char& c : signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A line break cannot travel inside a header value; the validator gets it through the response record.
  http::Response response{200, {{"x-tavrin-signature", signature + "\n"}}, answer.body, ""};
  EXPECT_EQ(ApplicationCheckService::validateResponse(response, kKey), std::nullopt);
  // The second half sends the upper-case form over a real connection, without the line break.
  answer.headers = {{"X-Tavrin-Signature", signature}};
  stand->script("api/app/init", answer);
  ApplicationCheckService service;
  EXPECT_EQ(runCheck(service, inputFor(url)), std::nullopt);
}

TEST_F(SetupCheckApplication, WrongKeyGetsTheServiceRefusal) {
  ApplicationCheckService service;
  EXPECT_EQ(runCheck(service, inputFor(url, "another-key")), E(E::invalidSecretKey{}));
}

TEST(SetupCheckApplicationKey, EveryByteOfTheKeySigns) {
  // Unlike the plug-in's signing, a NUL does not end the key here.
  const std::string key("ab\0cd", 5);
  VendorStandIn stand(VendorStandIn::Options{.secretKey = key});
  ASSERT_TRUE(stand.start());
  ApplicationCheckService service;
  EXPECT_EQ(runCheck(service, inputFor(stand.baseURL(), key)), std::nullopt);
  // "ab" is what would be left if the key were cut at the NUL. Its refusal shows that the bytes
  // after the NUL take part in the signature.
  EXPECT_EQ(runCheck(service, inputFor(stand.baseURL(), "ab")), E(E::invalidSecretKey{}));
}

TEST_F(SetupCheckApplication, SessionTimeoutIsTimedOut) {
  // The answer is held back for 10 seconds against a limit of 0.3 seconds, a gap wide enough that
  // a slow machine does not change the outcome.
  stand->script("api/app/init", stand->appInitSuccess().after(std::chrono::seconds(10)));
  ApplicationCheckService service(nullptr, 0.3);
  EXPECT_EQ(runCheck(service, inputFor(url)), E(E::timedOut{}));
}

TEST(SetupCheckApplicationTransport, RefusedConnectionIsConnectionFailed) {
  // A port that was just free: bound by a stand-in that is stopped again.
  std::string base;
  {
    VendorStandIn stand(VendorStandIn::Options{.secretKey = kKey});
    ASSERT_TRUE(stand.start());
    base = stand.baseURL();
  }
  ApplicationCheckService service;
  EXPECT_EQ(runCheck(service, inputFor(base)), E(E::connectionFailed{}));
}

// These inputs are an empty URL, one of blanks only, one with a blank inside the host and one with
// no scheme or host. Each must be reported as invalidAPIURL.
TEST(SetupCheckApplicationTransport, UnbuildableRequestFailsBeforeSending) {
  ApplicationCheckService service;
  for (const char* bad : {"", "   ", "http://exa mple/", "://"}) {
    bool called = false;
    // The completion is expected to run inside this call, so a local flag is enough and no promise
    // is needed.
    service.checkApplication(inputFor(bad), "1", kParams, [&](ApplicationCheckResult r) {
      called = true;
      EXPECT_EQ(r, E(E::invalidAPIURL{})) << "'" << bad << "'";
    });
    EXPECT_TRUE(called) << "reported before returning: '" << bad << "'";
  }
}

TEST(SetupCheckApplicationRequest, TimeoutsAndURL) {
  // The timeout is given in seconds and reaches the request as milliseconds: 7.5 becomes 7500 for
  // both limits.
  ApplicationCheckService service(nullptr, 7.5);
  auto built = service.makeRequest(inputFor("https://api.example/base"), "1", kParams);
  // makeRequest returns a variant, so the test stops here if it holds something else; std::get
  // would throw.
  ASSERT_TRUE(std::holds_alternative<http::Request>(built));
  const auto& request = std::get<http::Request>(built);
  // A path already in the base URL is kept, and the endpoint is added after it with a single slash
  // between.
  EXPECT_EQ(request.url, "https://api.example/base/api/app/init");
  EXPECT_EQ(request.requestTimeout, std::chrono::milliseconds(7500));
  EXPECT_EQ(request.resourceTimeout, std::chrono::milliseconds(7500));
  // With redirects off, a 302 comes back as a status of its own, as the scripted redirect case
  // expects.
  EXPECT_FALSE(request.followRedirects);
  EXPECT_EQ(ApplicationCheckService().timeout(), 20.0);
}

// Error answers are judged from status and body alone, with no signature header given. Exception
// names match by exact case. APIException with code 10 means a bad system token, and 10.0 counts
// as 10, but 10.5 and the string "10" make the whole answer invalid. An error without a known
// meaning becomes apiError, carrying the trimmed message, or a fixed text when the message is
// missing or blank.
TEST(SetupCheckApplicationAnswer, ErrorAnswersTable) {
  struct Case {
    // A 400 and a 200 are both decoded, whereas 204 is reported as an unexpected status before its
    // empty body matters.
    long status;
    std::string body;
    ApplicationCheckResult expected;
  } cases[] = {
      {400, R"({"status":"ERROR","result":{"exception":"APIException","code":10}})", E::invalidSystemToken{}},
      {400, R"({"status":"ERROR","result":{"exception":"APIException","code":10.0}})", E::invalidSystemToken{}},
      {400, R"({"status":"ERROR","result":{"exception":"APIException","code":11,"errorMessage":"  \n"}})",
       E::apiError{"The Tavrin application check failed."}},
      {400, R"({"status":"ERROR","result":{"exception":"APIException","errorMessage":" Quota reached \n"}})",
       E::apiError{"Quota reached"}},
      {200, R"({"status":"ERROR","result":{"exception":"InvalidSignatureException"}})", E::invalidSecretKey{}},
      {200, R"({"status":"ERROR","result":{"exception":"UnsupportedVersionException"}})", E::unsupportedVersion{}},
      {200, R"({"status":"ERROR","result":{"exception":"applicationnotfoundexception"}})",
       E::apiError{"The Tavrin application check failed."}},
      {200, R"({"status":"ERROR","result":{}})", E::apiError{"The Tavrin application check failed."}},
      {200, R"({"status":"ERROR","result":null})", E::invalidResponse{}},
      {200, R"({"status":"ERROR"})", E::invalidResponse{}},
      {200, R"({"status":"Ok"})", E::invalidResponse{}},
      {200, R"({"status":"ERROR","result":{"exception":"APIException","code":"10"}})", E::invalidResponse{}},
      {200, R"({"status":"ERROR","result":{"exception":"APIException","code":10.5}})", E::invalidResponse{}},
      // 2^63 + 10: no 64-bit signed code, so undecodable rather than wrapped round.
      {200, R"({"status":"ERROR","result":{"exception":"APIException","code":9223372036854775818}})",
       E::invalidResponse{}},
      {200, R"({"status":"ERROR","result":{"exception":"APIException","code":-10}})",
       E::apiError{"The Tavrin application check failed."}},
      {200, R"({"status":"ERROR","result":"oops"})", E::invalidResponse{}},
      {200, R"({"status":"ERROR","result":{"errorMessage":7}})", E::invalidResponse{}},
      {200, R"({"status":1})", E::invalidResponse{}},
      {200, R"({"result":{}})", E::invalidResponse{}},
      {200, R"(["status","OK"])", E::invalidResponse{}},
      {200, R"("OK")", E::invalidResponse{}},
      {200, R"({"status":"ERROR"} trailing)", E::invalidResponse{}},
      {204, "", E::unexpectedHTTPStatus{204}},
  };
  for (const auto& c : cases) {
    http::Response response{c.status, {}, c.body, ""};
    EXPECT_EQ(ApplicationCheckService::validateResponse(response, kKey), c.expected) << c.body;
  }
}

// The signature must be hex of exactly the right length, with blanks around it allowed. Cutting it
// to 63 characters leaves half a byte, while 62 characters or two extra digits give whole bytes
// but the wrong number of them. An absent header and an empty one end in the same error.
TEST(SetupCheckApplicationAnswer, SignatureHeaderForms) {
  const std::string body = R"({"status":"OK","result":{"x":1}})";
  const std::string good = tavrin::test::standInSignature(kKey, body);
  struct Case {
    std::optional<std::string> header;
    bool accepted;
  } cases[] = {
      {good, true},
      {" " + good + "\n", true},
      {good.substr(0, 63), false},
      {good.substr(0, 62), false},
      {good + "00", false},
      {"zz" + good.substr(2), false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    http::Response response{200, {}, body, ""};
    // The header is added only when the case has one, so nullopt tests a truly absent header. The
    // upper-case name shows that the lookup ignores case.
    if (c.header) response.headers.emplace_back("X-TAVRIN-SIGNATURE", *c.header);
    const auto result = ApplicationCheckService::validateResponse(response, kKey);
    if (c.accepted) EXPECT_EQ(result, std::nullopt) << c.header.value_or("<none>");
    else EXPECT_EQ(result, E(E::invalidResponseSignature{})) << c.header.value_or("<none>");
  }
}

TEST(SetupCheckApplicationAnswer, Descriptions) {
  EXPECT_EQ(E(E::unexpectedHTTPStatus{401}).description(), "The Tavrin API returned HTTP status 401.");
  EXPECT_EQ(E(E::apiError{"Quota reached"}).description(), "Quota reached");
  EXPECT_EQ(E(E::timedOut{}).description(), "The Tavrin API request timed out. Try again.");
  EXPECT_EQ(E(E::invalidResponseSignature{}).description(), "The Tavrin API response signature could not be verified.");
  // The command line prints these texts as they are.
  const std::pair<ApplicationCheckError, const char*> fixed[] = {
      {E::invalidAPIURL{}, "Could not construct the Check Application URL."},
      {E::requestEncodingFailed{}, "Could not prepare the Check Application request."},
      {E::connectionFailed{}, "Could not connect to the Tavrin API. Check the API Server and your network connection."},
      {E::invalidResponse{}, "The Tavrin API returned an invalid response."},
      {E::invalidSystemToken{}, "The System Token is invalid or does not identify an application."},
      {E::invalidSecretKey{}, "The Secret Key is invalid."},
      {E::unsupportedVersion{}, "This version of Tavrin MFA for macOS is not supported by the application."},
  };
  for (const auto& [error, text] : fixed) EXPECT_EQ(error.description(), text);
  // The value inside an error takes part in equality. Without that, the tables above would accept
  // a wrong status or message as long as the kind of error matched.
  EXPECT_NE(E(E::apiError{"a"}), E(E::apiError{"b"}));
  EXPECT_NE(E(E::unexpectedHTTPStatus{401}), E(E::unexpectedHTTPStatus{403}));
}

TEST(SetupCheckApplicationContext, ParamsWithoutAndWithAnInstalledPlugin) {
  // Paths of the code under test resolve below this temporary root, so the first half finds no
  // plug-in whatever is installed on the machine.
  tavrin::test::TempSystemRoot root;
  auto params = ApplicationCheckContext::params(false);
  EXPECT_EQ(params.size(), 5u);
  EXPECT_EQ(params.at("silentMode"), "False");
  EXPECT_EQ(params.at("lastVersion"), "");
  EXPECT_EQ(params.at("lastInstallDate"), "");
  // The system version depends on the machine, so the build is compared with what the version
  // string yields and not with a fixed text.
  EXPECT_EQ(params.at("systemBuild"), ApplicationCheckContext::systemBuildFromVersionString(params.at("systemVersion")));

  const std::string bundle = "/Library/Security/SecurityAgentPlugins/TavrinMFA.bundle";
  root.writePlist(bundle + "/Contents/Info.plist",
                  tavrin::platform::PlistValue::Dict{{"CFBundleShortVersionString", std::string("3.1.0")}});
  struct timespec times[2] = {{1738326896, 0}, {1738326896, 0}};  // 2025-01-31T12:34:56Z
  // The install date comes from the time on the bundle directory. It has to be set after the plist
  // is written, because creating entries inside the bundle updates that time.
  ASSERT_EQ(utimensat(AT_FDCWD, root.path(bundle).c_str(), times, 0), 0);
  params = ApplicationCheckContext::params(true);
  EXPECT_EQ(params.at("silentMode"), "True");
  EXPECT_EQ(params.at("lastVersion"), "3.1.0");
  EXPECT_EQ(params.at("lastInstallDate"), "2025-01-31T12:34:56Z");

  // The version is now an integer and not a string. It must be treated as absent and not turned
  // into "3".
  root.writePlist(bundle + "/Contents/Info.plist", tavrin::platform::PlistValue::Dict{{"CFBundleShortVersionString", 3}});
  EXPECT_EQ(ApplicationCheckContext::params(true).at("lastVersion"), "");
}

// The build is what follows the first "Build ", with closing parentheses stripped from the end:
// "(Build 23F79))" gives "23F79", and "A Build x Build y" gives "x Build y". Without the marker
// the result is empty.
TEST(SetupCheckApplicationContext, SystemBuildFromVersionString) {
  const std::pair<const char*, const char*> cases[] = {
      {"Version 14.5 (Build 23F79)", "23F79"},
      {"Version 14.5 (Build 23F79))", "23F79"},
      {"Version 12 (Build 6.1.0-18-amd64)", "6.1.0-18-amd64"},
      {"Version 14.5", ""},
      {"Build )", ""},
      {"A Build x Build y", "x Build y"},
  };
  for (const auto& [text, build] : cases) EXPECT_EQ(ApplicationCheckContext::systemBuildFromVersionString(text), build) << text;
  // This string comes from the running system, so only its shape can be checked.
  EXPECT_TRUE(std::regex_match(ApplicationCheckContext::operatingSystemVersionString(),
                               std::regex(R"(Version .* \(Build .+\))")));
}

// Walks down the fallbacks in order: the embedded manifest, then the Info.plist one level above
// the resources, then the fixed "1.0.0".
TEST(SetupCheckApplicationContext, DefaultAppVersion) {
  tavrin::test::TempSystemRoot root;
  root.writeFile("/Resources/EmbeddedPluginManifest.json",
                 R"({"pluginVersion":"4.5.6","installerContractVersion":1,"bundleName":"TavrinMFA.bundle",)"
                 R"("bundleIdentifier":"com.tavrin.macos.mfa","mechanismName":"TavrinMFA:authenticate",)"
                 R"("preferencesDomain":"com.tavrin.macos.mfa"})");
  setenv("TAVRIN_TEST_SETUP_RESOURCES", root.path("/Resources").c_str(), 1);
  EXPECT_EQ(ApplicationCheckContext::defaultAppVersion(), "4.5.6");
  // The manifest still names 4.5.6 but lacks its other fields. An incomplete manifest is ignored
  // as a whole, so the version comes from the Info.plist.
  root.writeFile("/Resources/EmbeddedPluginManifest.json", R"({"pluginVersion":"4.5.6"})");
  root.writePlist("/Info.plist", tavrin::platform::PlistValue::Dict{{"CFBundleShortVersionString", std::string("9.9")}});
  EXPECT_EQ(ApplicationCheckContext::defaultAppVersion(), "9.9");
  // The incomplete manifest stays in place, so with the plist gone both sources fail and the last
  // default is used.
  unlink(root.path("/Info.plist").c_str());
  EXPECT_EQ(ApplicationCheckContext::defaultAppVersion(), "1.0.0");
}

}  // namespace
