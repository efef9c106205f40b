#pragma once
// Drives a display test: iterates the GLib main context and the hand-drained dispatch queues until a
// condition holds or a real-time limit passes. Only for tests that link GLib themselves.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

namespace tavrin::test {

// `drain` runs the hand-drained queues and returns how many tasks ran; `iterateContext` is false when the
// test runs without a display.
inline bool pumpMainLoopUntil(const std::function<bool()>& done, const std::function<std::size_t()>& drain,
                              bool iterateContext, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    bool any = iterateContext && g_main_context_iteration(nullptr, FALSE);
    any = drain() > 0 || any;
    if (!any) g_usleep(2000);
  }
  return true;
}

// The pump of a fixture over the manual dispatch backend: `drain` runs its queues, `advanceClock` moves
// its virtual clock.
class MainLoopPump {
 public:
  using Drain = std::function<std::size_t()>;
  using AdvanceClock = std::function<void(std::chrono::nanoseconds)>;
  static constexpr std::chrono::milliseconds kLimit{20000};

  MainLoopPump(Drain drain, AdvanceClock advanceClock, bool iterateContext)
      : drain_(std::move(drain)), advanceClock_(std::move(advanceClock)), iterateContext_(iterateContext) {}

  // Runs GTK's events and the queues until `done` holds (real time bounded).
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) const {
    return pumpMainLoopUntil(done, drain_, iterateContext_, limit);
  }

  // Runs them for a stretch of real time, for what arrives from outside on its own time (a web page's).
  void runFor(std::chrono::milliseconds realTime) const {
    const auto end = std::chrono::steady_clock::now() + realTime;
    until([&] { return std::chrono::steady_clock::now() >= end; }, realTime + std::chrono::seconds(1));
  }

  // Runs them until a whole round finds no GLib event ready and no task queued, so what was set off has
  // run: the ground for checking that something did not happen.
  bool untilIdle(std::chrono::milliseconds limit = kLimit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool any = iterateContext_ && g_main_context_iteration(nullptr, FALSE);
      any = drain_() > 0 || any;
      if (!any) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
  }

  // Moves the virtual clock, then lets GTK catch up with what the fired tasks did.
  void advance(std::chrono::nanoseconds d) const {
    advanceClock_(d);
    runFor(std::chrono::milliseconds(20));
  }

 private:
  Drain drain_;
  AdvanceClock advanceClock_;
  bool iterateContext_;
};

// A display fixture that pumps through one MainLoopPump, which the fixture's SetUp makes (`loop_.emplace`).
class PumpingTest : public ::testing::Test {
 public:
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = MainLoopPump::kLimit) {
    return loop_->until(done, limit);
  }
  void pump(std::chrono::milliseconds realTime) { loop_->runFor(realTime); }
  bool pumpUntilIdle() { return loop_->untilIdle(); }
  void advance(std::chrono::milliseconds d) { loop_->advance(d); }

 protected:
  std::optional<MainLoopPump> loop_;
};

}  // namespace tavrin::test
