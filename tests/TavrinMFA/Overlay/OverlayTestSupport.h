#pragma once
// Shared ground of the overlay tests that need a display: GTK on the Xvfb screen, the hand-drained
// dispatch backend (virtual clock for grace, fade and watchdog), a temporary system root for the log file.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "MainLoopPump.h"
#include "TempSystemRoot.h"
#include "tavrin/platform/Dispatch.h"

namespace tavrin::test {

class OverlayDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TAVRINMFA_LOG_LEVEL", "3", 1);
    root_ = std::make_unique<TempSystemRoot>();
    root_->makeParents("/private/var/tmp/TavrinMFA.log");
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under xvfb-run)";
    backend_ = dispatch::ManualBackend::install();
  }

  void TearDown() override {
    if (backend_) {
      pump(std::chrono::milliseconds(50));
      dispatch::ManualBackend::uninstall();
    }
  }

  // Runs GTK's events and the hand-drained main queue until `done` holds (real time bounded).
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return tavrin::test::pumpMainLoopUntil(done, [this] { return backend_->drainMain(); }, true, limit);
  }

  void pump(std::chrono::milliseconds realTime) {
    const auto until = std::chrono::steady_clock::now() + realTime;
    pumpUntil([&] { return std::chrono::steady_clock::now() >= until; }, realTime + std::chrono::seconds(1));
  }

  // Moves the virtual clock, then lets GTK catch up with what the fired tasks did.
  void advance(std::chrono::milliseconds d) {
    backend_->advance(d);
    pump(std::chrono::milliseconds(20));
  }

  std::string log() const { return root_->readFile("/private/var/tmp/TavrinMFA.log"); }

  static std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
  }

  std::unique_ptr<TempSystemRoot> root_;
  std::shared_ptr<dispatch::ManualBackend> backend_;
};

}  // namespace tavrin::test
