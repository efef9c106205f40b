// A signed transaction-init round trip against the loopback stand-in beside its floor, interleaved, at the
// default log level.
//   client  TavrinMFAClient::transactionWebURI (build, sign, POST, wait, parse, log);
//   floor   the work the request requires, done directly: the same JSON body written out, signed (HMAC-SHA256
//           with a context fetched once, as hex), a bare libcurl POST of it with the same headers on a
//           worker thread the caller waits for, the answer parsed as JSON and its webURI read; then, for
//           each of the client's log calls, the level look-up's stat of the two preferences files, and for
//           each line written at the default level the rest of the writer's floor (open without following
//           links, fstat, write, fsync, close).
// Prints min/median microseconds per call and the ratio client/floor. TAVRIN_BENCH_ROUNDS sets the rounds.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "BenchPair.h"
#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "TavrinMFA/TavrinAPI/TavrinMFAClient.h"
#include "tavrin/platform/Plist.h"
#include "tavrin/platform/SystemRoot.h"
#include "tests/standins/vendor/VendorStandIn.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kKey = "bench-secret";

// One long-lived worker: the caller hands it a job and waits for it, as the client waits for its task.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void run(const std::function<void()>& job) {
    std::unique_lock l(m_);
    job_ = &job;
    done_ = false;
    cv_.notify_all();
    cv_.wait(l, [&] { return done_; });
  }

 private:
  void loop() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || job_ != nullptr; });
      if (stop_) return;
      const auto* job = job_;
      l.unlock();
      (*job)();
      l.lock();
      job_ = nullptr;
      done_ = true;
      cv_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false, stop_ = false;
  std::thread thread_;
};

// The floor's signature: HMAC-SHA256 as lowercase hex, on a copy of a context whose digest was chosen once.
std::string floorSignature(const std::string& key, const std::string& bytes) {
  static EVP_MAC_CTX* const tmpl = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (ctx == nullptr || EVP_MAC_CTX_set_params(ctx, params) != 1) std::abort();
    return ctx;
  }();
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(tmpl);
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t n = 0;
  if (ctx == nullptr || EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      EVP_MAC_final(ctx, out, &n, sizeof out) != 1)
    std::abort();
  EVP_MAC_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string text;
  text.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    text += hex[out[i] >> 4];
    text += hex[out[i] & 0x0F];
  }
  return text;
}

std::size_t lineCount(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

}  // namespace

int main() {
  std::string root = fs::temp_directory_path().string() + "/tavrin-bench-XXXXXX";
  if (!mkdtemp(root.data())) return 1;
  fs::create_directories(root + "/private/var/tmp");
  fs::create_directories(root + "/Library/Preferences");
  ::setenv("TAVRIN_SYSTEM_ROOT", root.c_str(), 1);
  ::unsetenv("TAVRINMFA_LOG_LEVEL");
  using tavrin::platform::PlistValue;
  std::ofstream(root + "/Library/Preferences/com.tavrin.macos.mfa.plist")
      << tavrin::platform::toXmlPlist(PlistValue(PlistValue::Dict{{"systemToken", "bench-token"}, {"secretKey", kKey}}));
  const std::string logPath = tavrin::platform::systemPath(kTavrinMFALogFilePath);
  const std::string managed = tavrin::platform::systemPath("/Library/Managed Preferences/com.tavrin.macos.mfa.plist");
  const std::string prefs = tavrin::platform::systemPath("/Library/Preferences/com.tavrin.macos.mfa.plist");
  {
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::close(fd);
  }
  ::sleep(3);  // the preferences cache serves only a file that settled
  TavrinMFARegisterForbiddenSecretKey(kKey);

  int rc = 0;
  {
    tavrin::test::VendorStandIn standIn{{.secretKey = kKey}};
    if (!standIn.start()) return 1;
    auto settings = std::make_shared<TavrinMFAClientSettings>(
        *tavrin::platform::Url::parse(standIn.baseURL()),
        *tavrin::platform::Url::parse("http://127.0.0.1:18181/tavrin/callback"));
    settings->systemToken_ = "bench-token";
    settings->secretKey_ = kKey;
    settings->requestTimeoutMs_ = 20000;

    auto client = [&] {
      TavrinMFAClient c(settings);
      c.setDiagnosticAttemptId("3F2A9C1E-77B0-4E55-9D11-0A1B2C3D4E5F");
      if (!c.transactionWebURI("alice", nullptr, nullptr, nullptr, nullptr, nullptr)) std::abort();
    };

    // The floor's bytes: the client's own body, headers and one of its lines. Every log call looks the
    // level up, also one the level then drops; at level 3 each call writes its line, which counts them.
    const std::size_t before = lineCount(logPath);
    client();
    const std::size_t linesPerCall = lineCount(logPath) - before;
    ::setenv("TAVRINMFA_LOG_LEVEL", "3", 1);
    client();
    ::unsetenv("TAVRINMFA_LOG_LEVEL");
    const std::size_t callsPerInit = lineCount(logPath) - before - linesPerCall;
    std::string line;
    {
      std::ifstream in(logPath);
      std::getline(in, line);
      line += '\n';
    }
    TavrinMFAClient probe(settings);
    const nlohmann::ordered_json bodyTemplate = probe.transactionInitRequestBody("alice");
    const std::string expectedBody = *tavrin::platform::writeJson(bodyTemplate);
    const std::string url = probe.transactionInitURL()->absoluteString();
    const std::string language = "Accept-Language: " + TavrinMFAClient::systemAcceptLanguageHeader();
    const std::string key = kKey;
    const auto params = bodyTemplate["params"];
    const std::string hostName = params["hostName"], callbackUrl = bodyTemplate["callbackUrl"];
    // The body as the client writes it (keys in its order), from the same values.
    auto writeBody = [&](const std::string& username) {
      nlohmann::ordered_json b;
      b["systemToken"] = "bench-token";
      b["username"] = username;
      b["callbackUrl"] = callbackUrl;
      b["params"] = {{"appVer", "1.0.0-poc"}, {"os", "macOS-login-plugin"}, {"hostName", hostName}};
      // The platform's writer escapes every solidus; in JSON text one can only stand inside a string.
      std::string text = b.dump(), out;
      out.reserve(text.size() + 16);
      for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
      }
      return out;
    };
    if (writeBody("alice") != expectedBody) {
      std::fprintf(stderr, "the floor's body differs from the client's:\n%s\n%s\n", writeBody("alice").c_str(),
                   expectedBody.c_str());
      return 1;
    }

    Worker worker;
    std::string sink;
    std::string body, signature;
    const std::function<void()> post = [&] {
      CURL* easy = curl_easy_init();
      curl_slist* headers = nullptr;
      headers = curl_slist_append(headers, "Content-Type: application/json");
      headers = curl_slist_append(headers, "Accept: application/json");
      headers = curl_slist_append(headers, language.c_str());
      headers = curl_slist_append(headers, signature.c_str());
      sink.clear();
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
      });
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
      if (curl_easy_perform(easy) != CURLE_OK) std::abort();
      curl_slist_free_all(headers);
      curl_easy_cleanup(easy);
    };
    auto floor = [&] {
      body = writeBody("alice");
      signature = "X-Tavrin-Signature: " + floorSignature(key, body);
      worker.run(post);
      const auto answer = nlohmann::json::parse(sink);
      if (answer.at("result").at("webURI").get_ref<const std::string&>().empty()) std::abort();
      struct stat st {};
      for (std::size_t i = linesPerCall; i < callsPerInit; ++i) {
        ::stat(managed.c_str(), &st);
        ::stat(prefs.c_str(), &st);
      }
      for (std::size_t i = 0; i < linesPerCall; ++i) {
        ::stat(managed.c_str(), &st);
        ::stat(prefs.c_str(), &st);
        const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        ::fstat(fd, &st);
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
        ::fsync(fd);
        ::close(fd);
      }
    };
    std::printf("log calls per init: %zu, lines written at the default level: %zu\n", callsPerInit, linesPerCall);
    tavrin::bench::runPair("signed init round trip", client, floor, tavrin::bench::rounds(15), 30);
    standIn.stop();
  }
  fs::remove_all(root);
  return rc;
}
