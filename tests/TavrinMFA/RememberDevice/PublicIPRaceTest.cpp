// The hedged race on the manual dispatch backend: a virtual clock, hand-drained queues, no sleeping.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TavrinMFA/RememberDevice/TavrinPublicIPLookup.h"
#include "tavrin/platform/Dispatch.h"

namespace {

using namespace std::chrono_literals;
namespace dispatch = tavrin::dispatch;
using tavrin::platform::Url;

// What one service does once started: answer `body` (nothing = failure) after `after`, or never.
struct Script {
  std::chrono::milliseconds after{0};
  std::optional<std::string> body;
  bool never = false;
  bool twice = false;  // a faulty lookup that calls its completion a second time
};
Script answers(long ms, std::string body) { return {std::chrono::milliseconds(ms), std::move(body), false}; }
Script fails(long ms) { return {std::chrono::milliseconds(ms), std::nullopt, false}; }
Script silent() { return {0ms, std::nullopt, true}; }

struct Start {
  long index;
  long atMs;
  double timeLimit;
  bool operator==(const Start&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Start& s) {
  return os << "{" << s.index << " at " << s.atMs << "ms limit " << s.timeLimit << "}";
}

class PublicIPLookupRace : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = dispatch::ManualBackend::install();
    t0_ = backend_->now();
  }
  void TearDown() override { dispatch::ManualBackend::uninstall(); }

  long nowMs() const { return std::chrono::duration_cast<std::chrono::milliseconds>(backend_->now() - t0_).count(); }

  static std::vector<Url> urls(std::size_t n) {
    std::vector<Url> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(*Url::parse("https://service" + std::to_string(i) + ".example"));
    return out;
  }

  // Runs the race with one script per service; returns its result and records starts and the wake time.
  std::optional<TavrinPublicIPLookupSuccess> race(std::vector<Script> scripts, long hedgeMs = 500, long totalMs = 3000) {
    scripts_ = std::move(scripts);
    auto lookup = [this](const Url&, long index, double limit, TavrinPublicIPLookupPlan::LookupCompletion done) {
      starts.push_back({index, nowMs(), limit});
      const Script& s = scripts_.at(static_cast<std::size_t>(index));
      if (s.never) {
        held[index] = std::move(done);
        return;
      }
      dispatch::globalQueue().asyncAfter(s.after, [done = std::move(done), body = s.body, twice = s.twice] {
        done(body);
        if (twice) done(body);
      });
    };
    // Drains what is due, then moves the virtual clock a millisecond at a time.
    auto waiter = [this](dispatch::Semaphore& done, dispatch::TimePoint deadline) {
      for (;;) {
        backend_->runUntilIdle();
        if (done.wait(0ns) || backend_->now() >= deadline) break;
        backend_->advance(1ms);
      }
      wokeAtMs = nowMs();
    };
    return TavrinPublicIPLookupPlan::firstSuccessfulIP(urls(scripts_.size()), hedgeMs, totalMs, lookup, waiter);
  }

  // After the race returned: fire every remaining timer.
  void runOutTheClock() { backend_->advance(5s); }

  std::shared_ptr<dispatch::ManualBackend> backend_;
  dispatch::TimePoint t0_;
  std::vector<Script> scripts_;
  std::vector<Start> starts;
  std::map<long, TavrinPublicIPLookupPlan::LookupCompletion> held;
  long wokeAtMs = -1;
};

TEST_F(PublicIPLookupRace, FirstServiceWinsAndLaterHedgesStartNothing) {
  auto result = race({answers(100, "203.0.113.7\n"), silent(), silent()});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (TavrinPublicIPLookupSuccess{"203.0.113.7", urls(3)[0], 0}));
  EXPECT_EQ(wokeAtMs, 100);
  runOutTheClock();
  EXPECT_EQ(starts, (std::vector<Start>{{0, 0, 3.0}}));
}

TEST_F(PublicIPLookupRace, FailureStartsTheNextAtOnceAndHedgesTakeWhateverIsNext) {
  // 1 fails at 100 ms: 2 starts then; the 500 ms hedge starts 3; the 1000 ms hedge finds nothing left.
  auto result = race({fails(100), silent(), answers(50, "{\"ip\":\"198.51.100.1\"}")});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->index, 2);
  EXPECT_EQ(result->publicIP, "198.51.100.1");
  EXPECT_EQ(wokeAtMs, 550);
  runOutTheClock();
  EXPECT_EQ(starts, (std::vector<Start>{{0, 0, 3.0}, {1, 100, 2.9}, {2, 500, 2.5}}));
}

TEST_F(PublicIPLookupRace, SlowFirstServiceStillWinsAfterAHedgeStartedTheSecond) {
  auto result = race({answers(700, "203.0.113.7"), silent(), silent()});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->index, 0);
  EXPECT_EQ(wokeAtMs, 700);
  // The second's late success reaches a closed race and changes nothing; the 1000 ms hedge starts nothing.
  held.at(1)("198.51.100.1");
  runOutTheClock();
  EXPECT_EQ(starts, (std::vector<Start>{{0, 0, 3.0}, {1, 500, 2.5}}));
}

TEST_F(PublicIPLookupRace, ALaterSuccessNeverReplacesTheFirst) {
  // Both answers land in the same virtual millisecond, before the caller looks: the first offered is kept.
  auto result = race({answers(700, "203.0.113.7"), answers(200, "198.51.100.1")});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->publicIP, "203.0.113.7");
  EXPECT_EQ(result->index, 0);
}

TEST_F(PublicIPLookupRace, AllFailingWakesTheCallerEarlyWithNothing) {
  // An answer without an address counts as a failure like a transport error.
  auto result = race({fails(50), answers(50, "no address here"), fails(50)});
  EXPECT_FALSE(result);
  EXPECT_EQ(wokeAtMs, 150);
  EXPECT_EQ(starts, (std::vector<Start>{{0, 0, 3.0}, {1, 50, 2.95}, {2, 100, 2.9}}));
}

TEST_F(PublicIPLookupRace, ASecondCompletionOfOneLookupIsIgnored) {
  // Counted twice, the first failure would also stand for the second service's and end the race at 100 ms.
  Script failsTwice = fails(100);
  failsTwice.twice = true;
  auto result = race({failsTwice, answers(200, "203.0.113.7")});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->index, 1);
  EXPECT_EQ(wokeAtMs, 300);
  runOutTheClock();
  EXPECT_EQ(starts, (std::vector<Start>{{0, 0, 3.0}, {1, 100, 2.9}}));
}

TEST_F(PublicIPLookupRace, DeadlineGivesNothingAndLateAnswersAreDropped) {
  auto result = race({silent(), silent(), silent()});
  EXPECT_FALSE(result);
  EXPECT_EQ(wokeAtMs, 3000);
  EXPECT_EQ(starts, (std::vector<Start>{{0, 0, 3.0}, {1, 500, 2.5}, {2, 1000, 2.0}}));
  held.at(0)("203.0.113.7");  // after closing: no crash, nothing restarted
  held.at(1)(std::nullopt);
  runOutTheClock();
  EXPECT_EQ(starts.size(), 3u);
}

TEST_F(PublicIPLookupRace, HedgesFiringAfterTheRaceClosedDoNothing) {
  auto result = race({silent(), silent(), silent()}, 500, 200);
  EXPECT_FALSE(result);
  EXPECT_EQ(wokeAtMs, 200);
  runOutTheClock();
  EXPECT_EQ(starts, (std::vector<Start>{{0, 0, 0.2}}));
  EXPECT_EQ(backend_->pendingTimers(), 0u);
}

TEST_F(PublicIPLookupRace, BoundaryArguments) {
  // A zero budget behaves as 1 ms; a negative hedge starts every service at once.
  EXPECT_FALSE(race({silent(), silent(), silent()}, -20, 0));
  EXPECT_EQ(wokeAtMs, 1);
  EXPECT_EQ(starts, (std::vector<Start>{{0, 0, 0.001}, {1, 0, 0.001}, {2, 0, 0.001}}));
}

TEST_F(PublicIPLookupRace, OneServiceSchedulesNoHedgeAndNoServicesStartNothing) {
  EXPECT_FALSE(TavrinPublicIPLookupPlan::firstSuccessfulIP({}, 500, 3000, [this](auto&&...) { starts.push_back({}); }));
  EXPECT_TRUE(starts.empty());

  scripts_ = {silent()};
  auto lookup = [this](const Url&, long index, double limit, TavrinPublicIPLookupPlan::LookupCompletion done) {
    starts.push_back({index, nowMs(), limit});
    held[index] = std::move(done);
  };
  std::size_t timersDuringRace = 99;
  auto waiter = [&](dispatch::Semaphore&, dispatch::TimePoint) { timersDuringRace = backend_->pendingTimers(); };
  EXPECT_FALSE(TavrinPublicIPLookupPlan::firstSuccessfulIP(urls(1), 500, 3000, lookup, waiter));
  EXPECT_EQ(timersDuringRace, 0u);
  EXPECT_EQ(starts.size(), 1u);
}

}  // namespace
