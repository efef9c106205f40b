// A signed transaction-init round trip against the loopback stand-in, beside a bare libcurl POST of the
// same bytes to the same server (the floor: what the transport itself costs).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>

#include "TavrinMFAClient.h"
#include "VendorStandIn.h"

namespace {

constexpr const char* kKey = "bench-secret";

struct Fixture {
  std::string root;
  tavrin::test::VendorStandIn standIn{{.secretKey = kKey}};
  std::shared_ptr<TavrinMFAClientSettings> settings;

  Fixture() {
    root = std::filesystem::temp_directory_path().string() + "/tavrin-bench-XXXXXX";
    if (!mkdtemp(root.data())) std::abort();
    std::filesystem::create_directories(root + "/private/var/tmp");
    setenv("TAVRIN_SYSTEM_ROOT", root.c_str(), 1);
    setenv("TAVRINMFA_LOG_LEVEL", "1", 1);
    if (!standIn.start()) std::abort();
    settings = std::make_shared<TavrinMFAClientSettings>(*tavrin::platform::Url::parse(standIn.baseURL()),
                                                         *tavrin::platform::Url::parse("http://127.0.0.1:18181/tavrin/callback"));
    settings->systemToken_ = "bench-token";
    settings->secretKey_ = kKey;
  }
  ~Fixture() {
    standIn.stop();
    std::filesystem::remove_all(root);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SignedInitRoundTrip(benchmark::State& state) {
  auto& f = fixture();
  TavrinMFAClient client(f.settings);
  client.setDiagnosticAttemptId("BENCH");
  for (auto _ : state) {
    auto uri = client.transactionWebURI("alice", nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!uri) state.SkipWithError("no webURI");
    benchmark::DoNotOptimize(uri);
  }
}
BENCHMARK(BM_SignedInitRoundTrip)->UseRealTime();

void BM_BareCurlPost(benchmark::State& state) {
  auto& f = fixture();
  TavrinMFAClient client(f.settings);
  const std::string body = *tavrin::platform::writeJson(client.transactionInitRequestBody("alice"));
  const std::string url = client.transactionInitURL()->absoluteString();
  const std::string signature = "X-Tavrin-Signature: " + TavrinMFAClient::hmacSHA256Hex(kKey, body);
  std::string sink;
  for (auto _ : state) {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json");
    headers = curl_slist_append(headers, signature.c_str());
    sink.clear();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl failed");
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    benchmark::DoNotOptimize(sink);
  }
}
BENCHMARK(BM_BareCurlPost)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
