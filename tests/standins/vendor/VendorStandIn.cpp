#include "VendorStandIn.h"

#include <httplib.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tavrin::test {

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

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.method = req.method;
    record.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) record.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") record.headers.emplace_back(k, v);
    }
    record.body = req.body;
    if (auto sig = record.header("X-Tavrin-Signature")) {
      std::string expected = standInSignature(options.secretKey, req.body);
      record.signatureValid = !options.secretKey.empty() && sig->size() == expected.size() &&
                              CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) == 0;
    }

    std::optional<ScriptedAnswer> answer;
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(record);
      auto& queue = scripts[req.path];
      if (!queue.empty()) {
        answer = queue.front();
        queue.pop_front();
      } else if (auto it = routes.find({req.method, req.path}); it != routes.end()) {
        handler = it->second;
      }
    }
    if (!answer && handler) answer = handler(record);
    if (!answer) answer = ScriptedAnswer::text(404, "text/plain", "not found");
    if (answer->delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mutex);
      stopping.wait_for(lock, answer->delay, [&] { return stopped; });
    }
    res.status = answer->status;
    for (const auto& [k, v] : answer->headers) res.set_header(k, v);
    if (!answer->body.empty() || !answer->contentType.empty()) res.set_content(answer->body, answer->contentType);
  }
};

VendorStandIn::VendorStandIn(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (state_->options.basePath.empty() || state_->options.basePath.back() != '/') state_->options.basePath += "/";
  State* s = state_.get();
  addRoute("POST", "api/transaction/init", [s](const RecordedRequest& r) {
    if (!r.signatureValid) {
      return ScriptedAnswer::json(401, R"({"status":"ERROR","result":{"exception":"InvalidSignatureException","errorMessage":"Signature mismatch"}})");
    }
    std::string scheme = s->options.certFile.empty() ? "http" : "https";
    return initSuccess(scheme + "://127.0.0.1:" + std::to_string(s->port) + s->options.basePath + "prompt?tx=1");
  });
  addRoute("POST", "api/transaction/credentials", [](const RecordedRequest& r) {
    if (!r.signatureValid) {
      return ScriptedAnswer::json(401, R"({"status":"ERROR","result":{"exception":"InvalidSignatureException","errorMessage":"Signature mismatch"}})");
    }
    return credentialsSuccess();
  });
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
  auto handler = [state = state_.get()](const httplib::Request& req, httplib::Response& res) { state->handle(req, res); };
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);
  s.server->Put(".*", handler);
  s.server->Delete(".*", handler);
  if (s.options.port == 0) {
    s.port = s.server->bind_to_any_port(s.options.host.c_str());
  } else {
    s.port = s.server->bind_to_port(s.options.host.c_str(), s.options.port) ? s.options.port : -1;
  }
  if (s.port <= 0) return false;
  s.thread = std::thread([server = s.server.get()] { server->listen_after_bind(); });
  // stop() only takes effect once the loop runs, so do not hand the server out before that.
  while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void VendorStandIn::stop() {
  auto& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopped = true;
  }
  s.stopping.notify_all();
  if (s.server) s.server->stop();
  if (s.thread.joinable()) s.thread.join();
}

int VendorStandIn::port() const { return state_->port; }

std::string VendorStandIn::baseURL() const {
  std::string scheme = state_->options.certFile.empty() ? "http" : "https";
  return scheme + "://127.0.0.1:" + std::to_string(state_->port) + state_->options.basePath;
}

void VendorStandIn::script(const std::string& relativePath, ScriptedAnswer answer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->scripts[state_->options.basePath + relativePath].push_back(std::move(answer));
}

void VendorStandIn::addRoute(const std::string& method, const std::string& relativePath, Handler handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->routes[{method, state_->options.basePath + relativePath}] = std::move(handler);
}

std::vector<RecordedRequest> VendorStandIn::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

ScriptedAnswer VendorStandIn::initSuccess(const std::string& webURI) {
  return ScriptedAnswer::json(200, std::string(R"({"status":"OK","result":{"webURI":")") + webURI + "\"}}");
}

ScriptedAnswer VendorStandIn::credentialsSuccess() { return ScriptedAnswer::json(200, R"({"status":"OK","result":{}})"); }

}  // namespace tavrin::test
