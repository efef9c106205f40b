#pragma once
// Shared ground of the overlay tests that need a display: GTK on the Xvfb screen, the hand-drained
// dispatch backend (virtual clock for grace, fade and watchdog), a temporary system root for the log file.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavrin/platform/Dispatch.h"
#include "tests/support/MainLoopPump.h"
#include "tests/support/TempSystemRoot.h"

namespace tavrin::test {

class OverlayDisplayTest : public PumpingTest {
 protected:
  void SetUp() override {
    ::setenv("TAVRINMFA_LOG_LEVEL", "3", 1);
    root_ = std::make_unique<TempSystemRoot>();
    root_->makeParents("/private/var/tmp/TavrinMFA.log");
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under xvfb-run)";
    backend_ = dispatch::ManualBackend::install();
    loop_.emplace([this] { return backend_->drainMain(); }, [this](auto d) { backend_->advance(d); }, true);
  }

  void TearDown() override {
    if (backend_) {
      pump(std::chrono::milliseconds(50));
      dispatch::ManualBackend::uninstall();
    }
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
