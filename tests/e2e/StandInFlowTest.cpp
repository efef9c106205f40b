// The vendor stand-in's transaction flow, which the end-to-end scenarios rely on: issued tokens are taken
// once, the redirect goes only to a loopback callback, the page cannot be broken out of.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/standins/vendor/VendorStandIn.h"

namespace tavrin::test {
namespace {

constexpr const char* kKey = "flow-secret";

class EndToEndStandIn : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standIn.start()); }

  // The body is serialized once, so the signature covers exactly the bytes that are sent. A failed
  // connection gives a result that tests false, so check it before using ->.
  httplib::Result post(const std::string& path, const nlohmann::json& body) {
    httplib::Client client("127.0.0.1", standIn.port());
    const std::string text = body.dump();
    return client.Post("/" + path, {{"X-Tavrin-Signature", standInSignature(kKey, text)}}, text, "application/json");
  }
  // Gives an empty string when the request fails or the status is not 200.
  std::string init(const std::string& callbackUrl) {
    auto res = post("api/transaction/init", {{"systemToken", "s"}, {"username", "alice"}, {"callbackUrl", callbackUrl}});
    if (!res || res->status != 200) return {};
    return nlohmann::json::parse(res->body)["result"]["webURI"].get<std::string>();
  }
  // webURI must begin with the prompt origin, because that many characters are cut off to leave
  // the path and query. A shorter string makes substr throw.
  httplib::Result page(const std::string& webURI) {
    const std::string origin = standIn.promptOrigin();
    httplib::Client client(origin);
    return client.Get(webURI.substr(origin.size()));
  }

  VendorStandIn standIn{{.secretKey = kKey, .promptFlow = true}};
};

TEST_F(EndToEndStandIn, IssuedTokenRedirectsToCallbackAndIsAcceptedOnce) {
  const std::string webURI = init("http://127.0.0.1:18181/tavrin/callback");
  ASSERT_EQ(webURI.rfind(standIn.promptOrigin() + "/prompt?tx=", 0), 0u) << webURI;
  ASSERT_EQ(standIn.issuedTokens().size(), 1u);
  const std::string token = standIn.issuedTokens()[0];

  auto res = page(webURI);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("data-tavrin-mfa-prompt"), std::string::npos);
  // The opening quote shows that the address starts a script string. The state value is left open,
  // since the test cannot know it.
  EXPECT_NE(res->body.find("\"http://127.0.0.1:18181/tavrin/callback?tavrinToken=" + token + "&tavrinState="),
            std::string::npos);
  EXPECT_NE(res->body.find("var autoMs = -1;"), std::string::npos);

  // Order matters: the first call uses up the token, so the second gets the same 403 as a token
  // that was never issued.
  auto first = post("api/transaction/credentials", {{"systemToken", "s"}, {"accessToken", token}});
  auto second = post("api/transaction/credentials", {{"systemToken", "s"}, {"accessToken", token}});
  auto unknown = post("api/transaction/credentials", {{"systemToken", "s"}, {"accessToken", "nope"}});
  ASSERT_TRUE(first && second && unknown);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 403);
  EXPECT_EQ(unknown->status, 403);
}

TEST_F(EndToEndStandIn, RedirectTargetMustBeLoopbackAndPageRejectsUnknownTransactions) {
  // In turn: a remote host, a loopback address that is only the start of a longer host name,
  // localhost as the user part before the real host "evil", and a scheme that is not HTTP.
  for (const char* url : {"https://evil.example/cb", "http://127.0.0.1.evil.example/cb", "http://localhost@evil/cb",
                          "javascript:alert(1)"}) {
    auto res = post("api/transaction/init", {{"systemToken", "s"}, {"username", "a"}, {"callbackUrl", url}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << url;
  }
  EXPECT_TRUE(standIn.issuedTokens().empty());
  auto res = page(standIn.promptOrigin() + "/prompt?tx=0000");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(EndToEndStandIn, CallbackQueryTextCannotCloseTheScript) {
  standIn.setAutoApprove(250);
  const std::string webURI = init("http://127.0.0.1:1/cb?x=</script><script>alert(1)</script>");
  auto res = page(webURI);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.find("</script><script>alert"), std::string::npos);
  EXPECT_NE(res->body.find("\\u003c/script>"), std::string::npos);
  EXPECT_NE(res->body.find("var autoMs = 250;"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test
