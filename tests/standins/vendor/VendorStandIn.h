#pragma once
// A stand-in for the vendor's MFA service on 127.0.0.1, over HTTP or HTTPS. It checks each request's
// signature with its own HMAC, records every request, and answers from a per-test script. Routes live in
// one table (method + exact path), so further pages are added with addRoute().
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw query text, without '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool signatureValid = false;  // X-Tavrin-Signature matches HMAC-SHA256(secret key, body)
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};  // held before answering (ended early when the stand-in stops)
  std::vector<std::pair<std::string, std::string>> headers;

  static ScriptedAnswer json(int status, std::string body) { return {status, "application/json", std::move(body), {}, {}}; }
  static ScriptedAnswer text(int status, std::string contentType, std::string body) {
    return {status, std::move(contentType), std::move(body), {}, {}};
  }
  ScriptedAnswer after(std::chrono::milliseconds wait) const {
    ScriptedAnswer copy = *this;
    copy.delay = wait;
    return copy;
  }
};

class VendorStandIn {
 public:
  struct Options {
    std::string secretKey{};
    std::string host = "127.0.0.1";
    int port = 0;          // 0 picks a free port
    std::string certFile{};  // both set: serve HTTPS
    std::string keyFile{};
    std::string basePath = "/";  // the API's path prefix, ending in "/"
    // Full flow: init opens a transaction and returns the address of its prompt page, which shows a card
    // with an approve button; approving redirects to the init's callbackUrl with a token, and credentials
    // accept only an issued token, once. Off: the fixed answers the client tests script against.
    bool promptFlow = false;
    // The prompt pages' own plain-HTTP listener: 127.0.0.1 is the loopback callback's host, and a prompt
    // page there would count as a callback navigation.
    std::string promptHost = "127.0.0.2";
    // When set, the prompt page presses its approve button itself after this many milliseconds. The page
    // also sets a persistent cookie "tavrin_device" whose value is the transaction id.
    std::optional<int> autoApproveMs{};
  };
  using Handler = std::function<ScriptedAnswer(const RecordedRequest&)>;

  explicit VendorStandIn(Options options);
  ~VendorStandIn();
  VendorStandIn(const VendorStandIn&) = delete;
  VendorStandIn& operator=(const VendorStandIn&) = delete;

  // Binds and starts serving; false when the port cannot be bound or the TLS files do not load.
  bool start();
  void stop();

  int port() const;
  // "http(s)://127.0.0.1:<port><basePath>"
  std::string baseURL() const;

  // Queues a one-shot answer for a path (relative to basePath, e.g. "api/transaction/init"); scripted
  // answers are used in order before the route's own handler.
  void script(const std::string& relativePath, ScriptedAnswer answer);
  // Adds or replaces a route (method + path relative to basePath).
  void addRoute(const std::string& method, const std::string& relativePath, Handler handler);
  std::vector<RecordedRequest> requests() const;
  // "METHOD path" of every request so far, in arrival order (API and prompt pages alike).
  std::vector<std::string> requestSequence() const;

  // Prompt flow: the prompt pages' base ("http://<promptHost>:<port>"), empty before start or without it.
  std::string promptOrigin() const;
  // Prompt flow: the access tokens issued so far (one per transaction init), in order.
  std::vector<std::string> issuedTokens() const;
  void setAutoApprove(std::optional<int> milliseconds);
  // Prompt flow: the prompt page embeds an iframe showing `url` (empty: none); auto-approval then waits for
  // the frame to post "frame-done" to the page.
  void setPromptFrame(const std::string& url);

  // The default answers of the two transaction routes.
  static ScriptedAnswer initSuccess(const std::string& webURI);
  static ScriptedAnswer credentialsSuccess();
  // A JSON answer carrying X-Tavrin-Signature over its exact body, keyed with the stand-in's secret key, as
  // the service signs its application-check answers.
  ScriptedAnswer signedJson(int status, std::string body) const;
  // The default answer of "api/app/init" to a correctly signed request.
  ScriptedAnswer appInitSuccess() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// HMAC-SHA256 of body with key as lowercase hex, computed with OpenSSL's EVP_MAC (independent of the client).
std::string standInSignature(const std::string& key, const std::string& body);

}  // namespace tavrin::test
