/*
 * Plays the vendor's signed JSON service over HTTP or HTTPS and, with promptFlow set, also its
 * approval page on a second server. Both servers feed State::handle, which records the request,
 * checks its signature and picks the answer: first a scripted one, then a route's handler, then
 * 404. In the prompt flow, init creates a transaction with a token, the page carries that token to
 * the callback, and the credentials call redeems it once. State's mutex guards what the server
 * threads share with a test's calls. Routes are set up in the constructor, start() binds and runs
 * the loops, and stop() ends them and also runs on destruction.
 */
#include "VendorStandIn.h"

#include <httplib.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tavrin::test {

// Header names compare without regard to case, and the first match wins. A header that is present
// but empty gives an empty string, not nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return value;
  }
  return std::nullopt;
}

std::string standInSignature(const std::string& key, const std::string& body) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digestName[] = "SHA256";
  // The parameter takes a writable char pointer, hence the local array; length 0 makes OpenSSL
  // measure the name itself. The MAC is 32 bytes long, so the result has 64 hex digits.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0), OSSL_PARAM_construct_end()};
  unsigned char out[64];
  size_t outLength = 0;
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  EVP_MAC_final(ctx, out, &outLength, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  std::string hex;
  char buffer[3];
  for (size_t i = 0; i < outLength; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02x", out[i]);
    hex += buffer;
  }
  return hex;
}

namespace {

// Gives two lowercase digits for each byte, high half first: 0xAF becomes "af", and 8 bytes become
// 16 characters.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

ScriptedAnswer errorAnswer(int status, const std::string& exception, const std::string& message) {
  nlohmann::json body = {{"status", "ERROR"}, {"result", {{"exception", exception}, {"errorMessage", message}}}};
  return ScriptedAnswer::json(status, body.dump());
}

// A redirect target must be the loopback listener; anything else would make the page an open redirect.
bool isLoopbackCallback(const std::string& url) {
  for (const char* prefix : {"http://127.0.0.1", "http://localhost"}) {
    const std::string p = prefix;
    if (url.size() > p.size() && url.compare(0, p.size(), p) == 0 && (url[p.size()] == ':' || url[p.size()] == '/'))
      return true;
  }
  return false;
}

std::string queryValue(const std::string& query, const std::string& name) {
  size_t at = 0;
  // Walks the items between ampersands and returns the raw text of the first match, without
  // percent-decoding. For "a=1&tx=9f" and "tx", the first item fails, at moves to 4, and the
  // second gives "9f". A missing name and an empty value both give an empty string.
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(at, end - at);
    if (item.compare(0, name.size() + 1, name + "=") == 0) return item.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

// A JavaScript string literal that cannot end the surrounding script element.
std::string scriptLiteral(const std::string& text) {
  std::string json = nlohmann::json(text).dump();
  std::string out;
  for (char c : json) {
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

// The offsets of 210 and 140 px are half the card's 420 by 280, so it is centred at any viewport
// size. Automatic approval clicks the real button, so it takes the same path as a user, and
// disabling the button stops a second navigation. A negative autoMs leaves approval to the user.
// Each placeholder occurs once, as replaceOnce needs.
const char* kApprovePage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Approve sign-in</title>
<style>
html, body { margin: 0; width: 100%; height: 100%; font: 16px sans-serif; }
#card { position: absolute; left: calc(50% - 210px); top: calc(50% - 140px); width: 420px; height: 280px;
        background: #ffffff; border-radius: 16px; text-align: center; box-sizing: border-box; padding: 40px; }
#approve { margin-top: 32px; font-size: 18px; padding: 10px 36px; }
</style></head>
<body><main id="card" data-tavrin-mfa-prompt><h1>Sign-in request</h1><p>Approve this sign-in?</p>
<button id="approve" type="button">Approve</button></main>%FRAME%
<script>
(function () {
  var target = %TARGET%;
  var button = document.getElementById("approve");
  button.addEventListener("click", function () { button.disabled = true; location.href = target; });
  var autoMs = %AUTO%;
  var approveLater = function () { setTimeout(function () { button.click(); }, autoMs); };
  if (autoMs < 0) return;
  // With a frame, approval waits until the frame says it is done.
  if (%WAIT_FOR_FRAME%) {
    window.addEventListener("message", function (e) { if (e.data === "frame-done") approveLater(); });
  } else {
    window.addEventListener("load", approveLater);
  }
})();
</script></body></html>
)html";

const char* kAppInitSuccessBody = R"({"status":"OK","result":{"application":{"name":"Stand-in application"}}})";

ScriptedAnswer signedAnswer(const std::string& key, int status, std::string body) {
  ScriptedAnswer answer = ScriptedAnswer::json(status, std::move(body));
  // Signs the body as stored in the answer, after the move. Changing the body later would make the
  // signature wrong.
  answer.headers.emplace_back("X-Tavrin-Signature", standInSignature(key, answer.body));
  return answer;
}

std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// Shared by both servers and by the public methods. The options are settled in the constructor and
// then read without the lock; the recorded requests, scripts, routes, transactions and prompt
// settings are used under the mutex.
struct VendorStandIn::State {
  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::condition_variable stopping;
  bool stopped = false;
  std::vector<RecordedRequest> requests;
  std::map<std::string, std::deque<ScriptedAnswer>> scripts;   // by full path
  std::map<std::pair<std::string, std::string>, Handler> routes;  // (method, full path)

  struct Transaction {
    std::string username, callbackUrl, token;
    bool redeemed = false;
  };
  std::unique_ptr<httplib::Server> promptServer;
  std::thread promptThread;
  int promptPort = 0;
  std::map<std::string, Transaction> transactions;  // by transaction id
  std::vector<std::string> tokens;
  std::optional<int> autoApproveMs;
  std::string promptFrameURL;

  // Takes no lock: the caller must already hold the mutex, as flowInit and the public
  // promptOrigin() do. Gives an empty string until the prompt server is bound.
  std::string promptOrigin() const {
    return promptPort > 0 ? "http://" + options.promptHost + ":" + std::to_string(promptPort) : std::string();
  }
  ScriptedAnswer flowInit(const RecordedRequest& r);
  ScriptedAnswer flowCredentials(const RecordedRequest& r);
  ScriptedAnswer promptPage(const RecordedRequest& r);

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.method = req.method;
    // The path comes without the query, so scripts and routes match whatever the query is. The
    // query is cut from the raw target and stays undecoded.
    record.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) record.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // The library adds these four entries itself; leaving them out keeps the record to what the
      // client sent.
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") record.headers.emplace_back(k, v);
    }
    record.body = req.body;
    if (auto sig = record.header("X-Tavrin-Signature")) {
      std::string expected = standInSignature(options.secretKey, req.body);
      // An empty secret key makes every signature invalid. The sizes are compared first because
      // CRYPTO_memcmp reads expected.size() bytes from both sides.
      record.signatureValid = !options.secretKey.empty() && sig->size() == expected.size() &&
                              CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) == 0;
    }

    std::optional<ScriptedAnswer> answer;
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Recording and choosing the answer happen under one lock, so two requests at once cannot
      // take the same scripted answer.
      requests.push_back(record);
      auto& queue = scripts[req.path];
      if (!queue.empty()) {
        // A scripted answer is used once and goes before any route, whatever the method. With two
        // scripted for a path, the first two requests get them in order and the third reaches the
        // route.
        answer = queue.front();
        queue.pop_front();
      } else if (auto it = routes.find({req.method, req.path}); it != routes.end()) {
        handler = it->second;
      }
    }
    // Runs after the lock is released, on a copy of the handler: flowInit, flowCredentials and
    // promptPage lock the same mutex and would deadlock under it.
    if (!answer && handler) answer = handler(record);
    if (!answer) answer = ScriptedAnswer::text(404, "text/plain", "not found");
    if (answer->delay.count() > 0) {
      // Waiting on the condition variable lets stop() cut the delay short. The mutex is free
      // during the wait, so other requests go on, and the predicate covers a stop that came first.
      std::unique_lock<std::mutex> lock(mutex);
      stopping.wait_for(lock, answer->delay, [&] { return stopped; });
    }
    res.status = answer->status;
    for (const auto& [k, v] : answer->headers) res.set_header(k, v);
    if (!answer->body.empty() || !answer->contentType.empty()) res.set_content(answer->body, answer->contentType);
  }
};

ScriptedAnswer VendorStandIn::State::flowInit(const RecordedRequest& r) {
  if (!r.signatureValid) return errorAnswer(401, "InvalidSignatureException", "Signature mismatch");
  // With exceptions turned off, malformed JSON gives a discarded value. That is not an object, so
  // it ends in the same 400 answer as a missing field.
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("callbackUrl") || !body["callbackUrl"].is_string() ||
      !body.contains("username") || !body["username"].is_string()) {
    return errorAnswer(400, "InvalidRequestException", "username and callbackUrl are required");
  }
  const std::string callbackUrl = body["callbackUrl"].get<std::string>();
  if (!isLoopbackCallback(callbackUrl)) return errorAnswer(400, "InvalidCallbackUrlException", "callbackUrl must be loopback");
  const std::string id = randomHex(8);
  Transaction t{body["username"].get<std::string>(), callbackUrl, randomHex(24)};
  std::string origin;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The token is copied to the list before the transaction is moved into the map, as the move
    // may leave t.token empty.
    tokens.push_back(t.token);
    transactions[id] = std::move(t);
    origin = promptOrigin();
  }
  return initSuccess(origin + options.basePath + "prompt?tx=" + id);
}

ScriptedAnswer VendorStandIn::State::flowCredentials(const RecordedRequest& r) {
  if (!r.signatureValid) return errorAnswer(401, "InvalidSignatureException", "Signature mismatch");
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_object() && body.contains("accessToken") && body["accessToken"].is_string()) {
    const std::string token = body["accessToken"].get<std::string>();
    std::lock_guard<std::mutex> lock(mutex);
    // The search and the redeemed mark share one lock, so two calls with the same token cannot
    // both succeed. An unknown token, a used one and a malformed body all fall through to the 403
    // answer.
    for (auto& [id, t] : transactions) {
      if (!t.redeemed && t.token.size() == token.size() &&
          CRYPTO_memcmp(t.token.data(), token.data(), token.size()) == 0) {
        t.redeemed = true;
        return credentialsSuccess();
      }
    }
  }
  return errorAnswer(403, "InvalidAccessTokenException", "Unknown or already used access token");
}

ScriptedAnswer VendorStandIn::State::promptPage(const RecordedRequest& r) {
  const std::string id = queryValue(r.query, "tx");
  std::string target;
  std::optional<int> autoMs;
  std::string frameURL;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = transactions.find(id);
    if (it == transactions.end() || id.empty()) {
      return ScriptedAnswer::text(404, "text/html; charset=utf-8",
                                  "<!doctype html><html><body><p>This sign-in request is no longer available.</p></body></html>");
    }
    const Transaction& t = it->second;
    // A callback ending in /cb gets "?tavrinToken=...&tavrinState=...", while one ending in
    // /cb?x=1 gets "&tavrinToken=..." instead. Serving the page leaves the transaction as it is,
    // so a reload shows the same target.
    target = t.callbackUrl + (t.callbackUrl.find('?') == std::string::npos ? "?" : "&") + "tavrinToken=" + t.token +
             "&tavrinState=" + id;
    autoMs = autoApproveMs;
    frameURL = promptFrameURL;
  }
  std::string page = replaceOnce(kApprovePage, "%TARGET%", scriptLiteral(target));
  // No value becomes -1, which the page takes as no automatic approval. A negative setting is
  // raised to 0 and so approves at once instead of turning approval off.
  page = replaceOnce(page, "%AUTO%", std::to_string(autoMs ? std::max(*autoMs, 0) : -1));
  page = replaceOnce(page, "%FRAME%", frameURL.empty() ? "" : "<iframe src=\"" + frameURL + "\"></iframe>");
  page = replaceOnce(page, "%WAIT_FOR_FRAME%", frameURL.empty() ? "false" : "true");
  // Like the vendor's page, it remembers the device in a persistent cookie (named after the transaction, so
  // a test can tell which login set it).
  ScriptedAnswer answer = ScriptedAnswer::text(200, "text/html; charset=utf-8", page);
  answer.headers.emplace_back("Set-Cookie", "tavrin_device=" + id + "; Max-Age=2592000; Path=/; SameSite=Lax");
  return answer;
}

VendorStandIn::VendorStandIn(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // Turns "" into "/" and "/v1" into "/v1/". This must come before the first addRoute, because
  // routes are stored under the full path.
  if (state_->options.basePath.empty() || state_->options.basePath.back() != '/') state_->options.basePath += "/";
  // The handlers are stored inside State, so capturing the shared pointer would make State own
  // itself and never be freed.
  State* s = state_.get();
  addRoute("POST", "api/transaction/init", [s](const RecordedRequest& r) {
    if (!r.signatureValid) {
      return ScriptedAnswer::json(401, R"({"status":"ERROR","result":{"exception":"InvalidSignatureException","errorMessage":"Signature mismatch"}})");
    }
    std::string scheme = s->options.certFile.empty() ? "http" : "https";
    // The port is read when a request arrives, not here, because it stays 0 until start() has
    // bound the server.
    return initSuccess(scheme + "://127.0.0.1:" + std::to_string(s->port) + s->options.basePath + "prompt?tx=1");
  });
  addRoute("POST", "api/transaction/credentials", [](const RecordedRequest& r) {
    if (!r.signatureValid) {
      return ScriptedAnswer::json(401, R"({"status":"ERROR","result":{"exception":"InvalidSignatureException","errorMessage":"Signature mismatch"}})");
    }
    return credentialsSuccess();
  });
  // Application check: an unsigned or wrongly signed request gets the service's ERROR answer (unsigned);
  // a good one a signed OK.
  addRoute("POST", "api/app/init", [s](const RecordedRequest& r) {
    if (!r.signatureValid) {
      return ScriptedAnswer::json(400, R"({"status":"ERROR","result":{"exception":"InvalidSignatureException","errorMessage":"Signature mismatch"}})");
    }
    return signedAnswer(s->options.secretKey, 200, kAppInitSuccessBody);
  });
  if (state_->options.promptFlow) {
    state_->autoApproveMs = state_->options.autoApproveMs;
    // addRoute overwrites an entry with the same method and path, so these replace the two fixed
    // transaction answers above and must be registered after them.
    addRoute("POST", "api/transaction/init", [s](const RecordedRequest& r) { return s->flowInit(r); });
    addRoute("POST", "api/transaction/credentials", [s](const RecordedRequest& r) { return s->flowCredentials(r); });
    addRoute("GET", "prompt", [s](const RecordedRequest& r) { return s->promptPage(r); });
  }
}

VendorStandIn::~VendorStandIn() { stop(); }

bool VendorStandIn::start() {
  auto& s = *state_;
  if (!s.options.certFile.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(s.options.certFile.c_str(), s.options.keyFile.c_str());
    if (!tls->is_valid()) return false;
    s.server = std::move(tls);
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  // The library writes an answer's head and body apart; with Nagle's rule the body then waits for the
  // client's delayed acknowledgement (about 40 ms a request on loopback), which no real service adds.
  s.server->set_tcp_nodelay(true);
  auto handler = [state = state_.get()](const httplib::Request& req, httplib::Response& res) { state->handle(req, res); };
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);
  s.server->Put(".*", handler);
  s.server->Delete(".*", handler);
  if (s.options.port == 0) {
    s.port = s.server->bind_to_any_port(s.options.host.c_str());
  } else {
    // bind_to_port reports only success or failure, so a failure is turned into -1 for the shared
    // check below.
    s.port = s.server->bind_to_port(s.options.host.c_str(), s.options.port) ? s.options.port : -1;
  }
  if (s.port <= 0) return false;
  // The prompt server is up before the main one accepts requests, so the first init answer already
  // has an origin to put into its page address.
  if (s.options.promptFlow) {
    s.promptServer = std::make_unique<httplib::Server>();
    s.promptServer->Get(".*", handler);
    // One request per connection: an idle keep-alive connection of the web engine would hold stop().
    s.promptServer->set_keep_alive_max_count(1);
    s.promptServer->set_tcp_nodelay(true);
    const int promptPort = s.promptServer->bind_to_any_port(s.options.promptHost.c_str());
    if (promptPort <= 0) return false;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.promptPort = promptPort;
    }
    s.promptThread = std::thread([server = s.promptServer.get()] { server->listen_after_bind(); });
    while (!s.promptServer->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  s.thread = std::thread([server = s.server.get()] { server->listen_after_bind(); });
  // stop() only takes effect once the loop runs, so do not hand the server out before that.
  while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void VendorStandIn::stop() {
  auto& s = *state_;
  {
    // Setting the flag under the lock means a delayed answer cannot miss the notification. It has
    // to come before the servers stop, because their loops wait for handlers still in a delay. The
    // joinable and null checks allow a second call and a call without a successful start().
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopped = true;
  }
  s.stopping.notify_all();
  if (s.server) s.server->stop();
  if (s.thread.joinable()) s.thread.join();
  if (s.promptServer) s.promptServer->stop();
  if (s.promptThread.joinable()) s.promptThread.join();
}

int VendorStandIn::port() const { return state_->port; }

std::string VendorStandIn::baseURL() const {
  std::string scheme = state_->options.certFile.empty() ? "http" : "https";
  return scheme + "://127.0.0.1:" + std::to_string(state_->port) + state_->options.basePath;
}

void VendorStandIn::script(const std::string& relativePath, ScriptedAnswer answer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // The base path ends with a slash, so relativePath is given without a leading one: with "/v1/",
  // "api/app/init" is stored as "/v1/api/app/init".
  state_->scripts[state_->options.basePath + relativePath].push_back(std::move(answer));
}

void VendorStandIn::addRoute(const std::string& method, const std::string& relativePath, Handler handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->routes[{method, state_->options.basePath + relativePath}] = std::move(handler);
}

std::vector<RecordedRequest> VendorStandIn::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Returns a copy made under the lock, so a test can walk it while further requests are being
  // added.
  return state_->requests;
}

std::vector<std::string> VendorStandIn::requestSequence() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& r : state_->requests) out.push_back(r.method + " " + r.path);
  return out;
}

std::string VendorStandIn::promptOrigin() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->promptOrigin();
}

std::vector<std::string> VendorStandIn::issuedTokens() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->tokens;
}

void VendorStandIn::setPromptFrame(const std::string& url) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Read each time the prompt page is built, so a change affects later loads and not a page
  // already shown. An empty address removes the frame.
  state_->promptFrameURL = url;
}

void VendorStandIn::setAutoApprove(std::optional<int> milliseconds) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->autoApproveMs = milliseconds;
}

ScriptedAnswer VendorStandIn::initSuccess(const std::string& webURI) {
  // The address goes into the JSON text as it is, so it must hold no quotes, backslashes or
  // control characters.
  return ScriptedAnswer::json(200, std::string(R"({"status":"OK","result":{"webURI":")") + webURI + "\"}}");
}

ScriptedAnswer VendorStandIn::signedJson(int status, std::string body) const {
  return signedAnswer(state_->options.secretKey, status, std::move(body));
}

ScriptedAnswer VendorStandIn::appInitSuccess() const {
  return signedAnswer(state_->options.secretKey, 200, kAppInitSuccessBody);
}

ScriptedAnswer VendorStandIn::credentialsSuccess() { return ScriptedAnswer::json(200, R"({"status":"OK","result":{}})"); }

}  // namespace tavrin::test
