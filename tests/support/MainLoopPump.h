#pragma once
// Drives a display test: iterates the GLib main context and the hand-drained dispatch queues until a
// condition holds or a real-time limit passes. Only for tests that link GLib themselves.
#include <glib.h>

#include <chrono>
#include <cstddef>
#include <functional>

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

}  // namespace tavrin::test
