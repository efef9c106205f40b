// Invoke to published result, measured by the host (--repeat, publishMs) over many attempts in one process:
//   BM_DisabledConnector  pure plug-in overhead (no request, no window);
//   BM_ApprovedLogin      the whole prompt path against the loopback stand-in (page approves at once).
// The fixed waits on the approved path are taken from the log's timestamps and reported beside the total:
// poll_wait_ms (token received -> credentials request; the 0.1 s token poll), grace_ms (a reveal that waited
// for the 1.0 s load grace), watchdog_ms (overlay shown -> presenter's 0.3 s check; runs beside the path).
// Needs an X display for the approved login (xvfb-run -a -s "-screen 0 1440x900x24" build/.../bench_login).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "TempSystemRoot.h"
#include "VendorStandIn.h"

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

struct Waits {
  double pollWait = 0, grace = 0, watchdog = 0;
  int attempts = 0;
};

// Per attempt: first time of each marker; averaged over attempts that have them.
Waits fixedWaits(const std::string& log) {
  std::map<std::string, std::map<std::string, double>> marks;  // attemptId -> marker -> time
  std::map<std::string, bool> graced;
  const std::regex attemptRe("attemptId=([0-9A-F-]{36})");
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, attemptRe)) continue;
    auto& at = marks[m[1]];
    auto mark = [&](const char* name, bool when) {
      if (when && !at.count(name)) at[name] = lineTime(line);
    };
    mark("token", line.find("event=callback_token_received") != std::string::npos);
    mark("credentials", line.find("event=api_request_start") != std::string::npos &&
                            line.find("operation=transaction/credentials") != std::string::npos);
    mark("shown", line.find("TavrinMFA:Overlay event=shown") != std::string::npos);
    mark("watchdog", line.find("watchdog_check") != std::string::npos);
    if (line.find("TavrinMFA:Overlay event=shown reason=load_finished") != std::string::npos) graced[m[1]] = true;
  }
  Waits w;
  for (auto& [id, at] : marks) {
    if (!at.count("token") || !at.count("credentials")) continue;
    ++w.attempts;
    w.pollWait += at["credentials"] - at["token"];
    w.grace += graced[id] ? 1000.0 : 0.0;
    if (at.count("watchdog") && at.count("shown")) w.watchdog += at["watchdog"] - at["shown"];
  }
  if (w.attempts > 0) {
    w.pollWait /= w.attempts;
    w.grace /= w.attempts;
    w.watchdog /= w.attempts;
  }
  return w;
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
  VendorStandIn standIn({.secretKey = kKey, .promptFlow = true, .autoApproveMs = 0});
  if (!standIn.start()) {
    state.SkipWithError("stand-in did not start");
    return;
  }
  PlistValue::Dict prefs{{"apiBaseURL", standIn.baseURL()},
                         {"systemToken", "bench-system-token"},
                         {"secretKey", kKey},
                         {"callbackURL", "http://127.0.0.1:28181/tavrin/callback"},
                         {"enabled", enabled},
                         {"rememberDeviceIPCheckEnabled", false},
                         {"logLevel", 2}};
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
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(times[i++] / 1000.0);
  if (enabled) {
    const Waits w = fixedWaits(root.readFile(kLogPath));
    state.counters["poll_wait_ms"] = w.pollWait;
    state.counters["grace_ms"] = w.grace;
    state.counters["watchdog_ms"] = w.watchdog;
  }
}

void BM_DisabledConnector(benchmark::State& state) { runLogins(state, false); }
void BM_ApprovedLogin(benchmark::State& state) { runLogins(state, true); }

BENCHMARK(BM_DisabledConnector)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApprovedLogin)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
