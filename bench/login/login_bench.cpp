// Invoke to published result, measured by the host (--repeat, publishMs) over many attempts in one process:
//   BM_DisabledConnector  pure plug-in overhead (no request, no window);
//   BM_ApprovedLogin      the whole prompt path against the loopback stand-in (page approves at once).
// Runs at the default log level. Reports the median (median_ms) and, for the approved login, the median of
// each phase read from the level-1 lines' timestamps (see phases()), the bare init round trip and what is
// left for the plug-in's own work (own_ms).
// Needs an X display for the approved login (xvfb-run -a -s "-screen 0 1440x900x24" build/.../bench_login).
// For profiling: TAVRIN_BENCH_LOG_LEVEL sets another level, TAVRIN_BENCH_KEEP_LOG names a prefix for copies
// of each run's log and the host's stderr, TAVRIN_BENCH_APPROVE_MS makes the stand-in page approve after that
// delay (at 0 the credentials answer lands during the overlay's 0.15 s fade-in, whose frames hold the main
// loop; from about 200 the hop back to the main queue is under a millisecond).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/HostProcess.h"
#include "tests/standins/vendor/VendorStandIn.h"
#include "tests/support/TempSystemRoot.h"

namespace {

namespace fs = std::filesystem;
using tavrin::platform::PlistValue;
using namespace tavrin::test;

constexpr const char* kLogPath = "/private/var/tmp/TavrinMFA.log";
constexpr const char* kKey = "bench-secret-key";

struct AttemptTimes {
  double publishMs = 0;
};

// Milliseconds since the epoch of a log line's leading timestamp, or -1.
double lineTime(const std::string& line) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) * 1000.0 + ms;
}

double medianOf(std::vector<double> v);

int approveDelayMs() {
  const char* v = std::getenv("TAVRIN_BENCH_APPROVE_MS");
  return v != nullptr ? std::max(0, std::atoi(v)) : 0;
}

// Median milliseconds of a bare POST to the stand-in's init path (what the init round trip costs by itself).
double bareRoundTripMs(const std::string& base) {
  std::vector<double> t;
  for (int i = 0; i < 15; ++i) {
    CURL* easy = curl_easy_init();
    std::string url = base + (base.back() == '/' ? "" : "/") + "api/transaction/init";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    const auto start = std::chrono::steady_clock::now();
    curl_easy_perform(easy);
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    curl_easy_cleanup(easy);
  }
  return medianOf(t);
}

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Phases of each approved attempt from its level-1 lines (medians over the attempts that have them):
//   init_ms     auth_attempt_start -> transaction_init_decision (plug-in work and the init round trip)
//   prompt_ms   transaction_init_decision -> callback_token_received (the web engine loads and shows the
//               prompt, whose stand-in page approves at once and redirects)
//   token_ms    callback_token_received -> transaction_credentials_decision (the 0.1 s token poll, the
//               credentials round trip and the hop back to the main queue)
//   hop_ms      the credentials answer (api_response_interpreted) -> transaction_credentials_decision, part
//               of token_ms: the hop from the worker back to the main queue
//   end_ms      transaction_credentials_decision -> auth_attempt_end
// `waits` receives each complete attempt's prompt_ms + token_ms, in the attempts' order.
std::map<std::string, double> phases(const std::string& log, std::vector<double>& waits) {
  std::map<std::string, std::map<std::string, double>> marks;  // attemptId -> marker -> time
  std::vector<std::string> order;                               // attemptIds as they first appear
  const std::regex attemptRe("attemptId=([0-9A-F-]{36})");
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, attemptRe)) continue;
    if (!marks.count(m[1])) order.push_back(m[1]);
    auto& at = marks[m[1]];
    auto mark = [&](const char* name, const char* what) {
      if (line.find(what) != std::string::npos && !at.count(name)) at[name] = lineTime(line);
    };
    mark("start", "event=auth_attempt_start");
    mark("init", "event=transaction_init_decision");
    mark("token", "event=callback_token_received");
    if (line.find("event=api_response_interpreted") != std::string::npos)
      mark("answer", "operation=transaction/credentials ");
    mark("credentials", "event=transaction_credentials_decision");
    mark("end", "event=auth_attempt_end");
  }
  std::map<std::string, std::vector<double>> spans;
  for (const auto& id : order) {
    auto& at = marks[id];
    bool complete = true;
    for (const char* k : {"start", "init", "token", "credentials", "end"}) complete = complete && at.count(k);
    if (!complete) continue;
    spans["init_ms"].push_back(at["init"] - at["start"]);
    spans["prompt_ms"].push_back(at["token"] - at["init"]);
    spans["token_ms"].push_back(at["credentials"] - at["token"]);
    spans["end_ms"].push_back(at["end"] - at["credentials"]);
    if (at.count("answer")) spans["hop_ms"].push_back(at["credentials"] - at["answer"]);
    waits.push_back(at["credentials"] - at["init"]);
  }
  std::map<std::string, double> out;
  for (auto& [k, v] : spans) out[k] = medianOf(v);
  out["attempts_timed"] = static_cast<double>(spans["init_ms"].size());
  return out;
}

void runLogins(benchmark::State& state, bool enabled) {
  if (enabled && std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs an X display (run under xvfb-run)");
    return;
  }
  TempSystemRoot root;
  fs::create_directories(root.path("/Library/Security/SecurityAgentPlugins"));
  fs::copy(TAVRIN_PRODUCTION_BUNDLE_DIR, root.path("/Library/Security/SecurityAgentPlugins/TavrinMFA.bundle"),
           fs::copy_options::recursive);
  root.writeFile(kLogPath, "", 0600);
  VendorStandIn standIn({.secretKey = kKey, .promptFlow = true, .autoApproveMs = approveDelayMs()});
  if (!standIn.start()) {
    state.SkipWithError("stand-in did not start");
    return;
  }
  PlistValue::Dict prefs{{"apiBaseURL", standIn.baseURL()},
                         {"systemToken", "bench-system-token"},
                         {"secretKey", kKey},
                         {"callbackURL", "http://127.0.0.1:28181/tavrin/callback"},
                         {"enabled", enabled},
                         {"rememberDeviceIPCheckEnabled", false}};
  if (const char* level = std::getenv("TAVRIN_BENCH_LOG_LEVEL")) prefs.emplace("logLevel", std::string(level));
  root.writePlist("/Library/Preferences/com.tavrin.macos.mfa.plist", PlistValue(prefs));

  const auto attempts = static_cast<int>(state.max_iterations);
  HostRun run = runHost(TAVRIN_AUTHHOST_PATH,
                        {"--context-username", "alice", "--repeat", std::to_string(attempts), "--timeout", "60"},
                        {{"TAVRIN_SYSTEM_ROOT", root.root()}});
  std::vector<double> times;
  const std::regex publishRe(R"(publishMs=([0-9.]+))");
  for (auto& l : run.linesStartingWith("attempt=")) {
    std::smatch m;
    if (std::regex_search(l, m, publishRe)) times.push_back(std::stod(m[1]));
  }
  if (static_cast<int>(times.size()) != attempts) {
    state.SkipWithError(("host published " + std::to_string(times.size()) + " of " + std::to_string(attempts) +
                         " attempts: " + run.err).c_str());
    return;
  }
  if (const char* keep = std::getenv("TAVRIN_BENCH_KEEP_LOG")) {
    const std::string base = std::string(keep) + (enabled ? ".approved" : ".disabled");
    std::ofstream(base + ".log") << root.readFile(kLogPath);
    std::ofstream(base + ".stderr") << run.err;
  }
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(times[i++] / 1000.0);
  const double publish = medianOf(times);
  state.counters["median_ms"] = publish;
  if (enabled) {
    // The first attempt pays the web engine's start; the medians are of all attempts.
    std::vector<double> waits;
    auto p = phases(root.readFile(kLogPath), waits);
    for (auto& [k, v] : p) state.counters[k] = v;
    // The plug-in's own work: what is left of each attempt once its prompt (page load and approval), its
    // token poll with the credentials round trip and the init round trip (measured bare) are taken out;
    // the median of those, since a difference of medians can even come out negative.
    const double initNetwork = bareRoundTripMs(standIn.baseURL());
    state.counters["init_network_ms"] = initNetwork;
    if (waits.size() == times.size()) {
      std::vector<double> own;
      for (std::size_t k = 0; k < times.size(); ++k) own.push_back(times[k] - waits[k] - initNetwork);
      state.counters["own_ms"] = medianOf(own);
      state.counters["own_min_ms"] = *std::min_element(own.begin(), own.end());
    }
  }
}

void BM_DisabledConnector(benchmark::State& state) { runLogins(state, false); }
void BM_ApprovedLogin(benchmark::State& state) { runLogins(state, true); }

BENCHMARK(BM_DisabledConnector)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApprovedLogin)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
