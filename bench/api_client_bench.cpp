// A signed transaction-init round trip against the loopback stand-in beside its floor, interleaved, at the
// default log level.
//   client  TavrinMFAClient::transactionWebURI (build, sign, POST, wait, parse, log);
//   floor   a bare libcurl POST of the same bytes with the same headers on a worker thread the caller waits
//           for, plus as many log lines as the client writes per call, each written the way the writer's
//           floor writes one (open without following links, fstat, stat the two preferences files, write,
//           fsync, close).
// Prints min/median microseconds per call and the ratio client/floor. TAVRIN_BENCH_ROUNDS sets the rounds.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "BenchPair.h"
#include "TavrinMFAClient.h"
#include "TavrinMFALog.h"
#include "VendorStandIn.h"
#include "tavrin/platform/Plist.h"
#include "tavrin/platform/SystemRoot.h"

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

    // The floor's bytes: the client's own body, headers and one of its lines.
    const std::size_t before = lineCount(logPath);
    client();
    const std::size_t linesPerCall = lineCount(logPath) - before;
    std::string line;
    {
      std::ifstream in(logPath);
      std::getline(in, line);
      line += '\n';
    }
    TavrinMFAClient probe(settings);
    const std::string body = *tavrin::platform::writeJson(probe.transactionInitRequestBody("alice"));
    const std::string url = probe.transactionInitURL()->absoluteString();
    const std::string signature = "X-Tavrin-Signature: " + TavrinMFAClient::hmacSHA256Hex(kKey, body);
    const std::string language = "Accept-Language: " + TavrinMFAClient::systemAcceptLanguageHeader();

    Worker worker;
    std::string sink;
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
      worker.run(post);
      for (std::size_t i = 0; i < linesPerCall; ++i) {
        const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        struct stat st {};
        ::fstat(fd, &st);
        ::stat(managed.c_str(), &st);
        ::stat(prefs.c_str(), &st);
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
        ::fsync(fd);
        ::close(fd);
      }
    };
    std::printf("log lines per init at the default level: %zu\n", linesPerCall);
    tavrin::bench::runPair("signed init round trip", client, floor, tavrin::bench::rounds(15), 30);
    standIn.stop();
  }
  fs::remove_all(root);
  return rc;
}
