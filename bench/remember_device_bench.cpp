// Per-attempt cost of the remember-device guard on loopback lookup services: the lookup alone, then the whole
// check on each of its paths. The guard's own share is the difference (shadow read, write, log lines).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TavrinMFA/Configuration/TavrinMFAConfiguration.h"
#include "TavrinMFA/RememberDevice/TavrinMFARememberDeviceIPGuard.h"
#include "TavrinMFA/RememberDevice/TavrinPublicIPLookup.h"
#include "tavrin/platform/Http.h"
#include "tavrin/platform/Plist.h"
#include "tests/TavrinMFA/RememberDevice/IPServiceStandIn.h"
#include "tests/support/TempSystemRoot.h"

namespace {

using namespace std::chrono_literals;
using tavrin::platform::PlistValue;
using tavrin::platform::Url;
using tavrin::test::IPServiceAnswer;
using tavrin::test::IPServiceStandIn;
using Guard = TavrinMFARememberDeviceIPGuard;

struct World {
  tavrin::test::TempSystemRoot root;
  std::vector<std::unique_ptr<IPServiceStandIn>> services;
  std::unique_ptr<TavrinMFAConfiguration> configuration;

  World() {
    std::string list;
    for (int i = 0; i < 3; ++i) {
      services.push_back(std::make_unique<IPServiceStandIn>(IPServiceAnswer{200, "203.0.113.7\n"}));
      list += (i ? "," : "") + services.back()->url();
    }
    ::setenv("TAVRIN_TEST_PUBLIC_IP_SERVICES", list.c_str(), 1);
    root.writeFile("/private/var/tmp/TavrinMFA.log", "", 0600);
    root.writePlist("/Library/Preferences/com.tavrin.macos.mfa.plist",
                    PlistValue(PlistValue::Dict{{"systemToken", "bench-token"}, {"secretKey", "bench-secret-key"}}));
    configuration = std::make_unique<TavrinMFAConfiguration>("https://api.example.test");
  }
  void answerEverywhere(const char* ip) {
    for (auto& s : services) s->setAnswer(IPServiceAnswer{200, std::string(ip) + "\n"});
  }
};

World& world() {
  static World* w = new World;  // lives until exit: hedge timers may still hold the stand-ins' plan
  return *w;
}

const Guard::ResetPromptPersistentStorage kWipeDone = [](std::string_view, std::string_view) { return true; };

void BM_LookupAlone(benchmark::State& state) {
  auto& w = world();
  w.answerEverywhere("203.0.113.7");
  for (auto _ : state) {
    auto ip = tavrin::remember_device::fetchPublicIP(TavrinPublicIPLookupPlan::lookupURLs(), "BENCH",
                                                     tavrin::platform::http::defaultTransport());
    if (!ip) state.SkipWithError("lookup failed");
  }
}
BENCHMARK(BM_LookupAlone)->Unit(benchmark::kMillisecond);

// The check when the address is unchanged: lookup plus one shadow read.
void BM_GuardUnchanged(benchmark::State& state) {
  auto& w = world();
  w.answerEverywhere("203.0.113.7");
  Guard::enforceIfNeeded(*w.configuration, "BENCH", kWipeDone);  // stores the address once
  for (auto _ : state) Guard::enforceIfNeeded(*w.configuration, "BENCH", kWipeDone);
}
BENCHMARK(BM_GuardUnchanged)->Unit(benchmark::kMillisecond);

// First run: lookup, a read that finds nothing, and the private write through a rename.
void BM_GuardFirstRun(benchmark::State& state) {
  auto& w = world();
  w.answerEverywhere("203.0.113.7");
  const std::string shadow = w.root.path(Guard::kShadowFilePath);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(shadow);
    state.ResumeTiming();
    Guard::enforceIfNeeded(*w.configuration, "BENCH", kWipeDone);
  }
}
BENCHMARK(BM_GuardFirstRun)->Unit(benchmark::kMillisecond);

// A changed address each time, with a wipe that returns at once: lookup, read, wipe call, write.
void BM_GuardChanged(benchmark::State& state) {
  auto& w = world();
  bool flip = false;
  for (auto _ : state) {
    state.PauseTiming();
    w.answerEverywhere(flip ? "203.0.113.7" : "198.51.100.1");
    flip = !flip;
    state.ResumeTiming();
    Guard::enforceIfNeeded(*w.configuration, "BENCH", kWipeDone);
  }
}
BENCHMARK(BM_GuardChanged)->Unit(benchmark::kMillisecond);

// The first service answers late, so the hedge at 500 ms decides: what a slow service costs an attempt.
void BM_LookupFirstServiceSlow(benchmark::State& state) {
  auto& w = world();
  w.answerEverywhere("203.0.113.7");
  w.services[0]->setAnswer(IPServiceAnswer{200, "203.0.113.7", "text/plain", 2000ms});
  for (auto _ : state) {
    auto ip = tavrin::remember_device::fetchPublicIP(TavrinPublicIPLookupPlan::lookupURLs(), "BENCH",
                                                     tavrin::platform::http::defaultTransport());
    if (!ip) state.SkipWithError("lookup failed");
  }
  w.answerEverywhere("203.0.113.7");
}
BENCHMARK(BM_LookupFirstServiceSlow)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
