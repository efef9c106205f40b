#pragma once
// The Dispatch substitute: a main queue over the GLib default main context, an elastic global queue,
// serial queues, delayed work, and a deterministic backend for tests (hand-drained queues, virtual clock).
//
// Process-wide accessors return the installed backend; tests install the manual one before any use.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tavrin::dispatch {

using Task = std::function<void()>;
using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// A scheduled delayed task; cancel() is safe from any thread and after it fired.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};
using TimerHandle = std::shared_ptr<Timer>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;  // monotonic
};

class Queue {
 public:
  virtual ~Queue() = default;
  // FIFO; never runs the task inline.
  virtual void async(Task task) = 0;
  // Runs the task on this queue after the delay (measured on the backend's clock). A repeating timer
  // fires every `interval` until cancelled.
  virtual TimerHandle asyncAfter(Duration delay, Task task) = 0;
  virtual TimerHandle scheduleRepeating(Duration interval, Task task) = 0;
};

class MainQueue : public Queue {
 public:
  // True on the thread that runs the main queue (the process's main thread for the GLib backend).
  virtual bool isMainThread() const = 0;
  // Runs inline when already on the main thread; otherwise queues it, waiting for it to finish when `wait`.
  void performOnMainThread(Task task, bool wait);
};

// The installed backends.
MainQueue& mainQueue();
Queue& globalQueue();  // user-initiated global queue: elastic, a blocked task never starves another
const Clock& clock();

// A serial queue with its own thread (real backend) or hand-drained (manual backend).
std::shared_ptr<Queue> makeSerialQueue(std::string label);

// A counting semaphore with a deadline on the steady clock (real time, also under the manual backend).
class Semaphore {
 public:
  explicit Semaphore(long initial = 0) : count_(initial) {}
  void signal();
  // Waits until signalled or until `timeout` has passed; true when signalled.
  bool wait(Duration timeout);
  void wait();
 private:
  std::mutex m_;
  std::condition_variable cv_;
  long count_;
};

// ---- Deterministic backend for tests ----
// Installs hand-drained queues and a virtual clock. Every queue (main, global, serial) keeps its tasks until
// drained; timers fire when the virtual clock is advanced past them. The thread that installs it counts as
// the main thread.
class ManualBackend {
 public:
  static std::shared_ptr<ManualBackend> install();
  static void uninstall();  // back to the real backend

  // Runs queued tasks of every queue (main first) until none is left; returns how many ran.
  std::size_t runUntilIdle();
  // Runs only the main queue's tasks that are queued now and the ones they queue, until empty.
  std::size_t drainMain();
  // Moves the virtual clock forward, firing due timers in time order and running what they queue.
  void advance(Duration d);
  TimePoint now() const;
  std::size_t pendingMainTasks() const;
  std::size_t pendingTimers() const;

  struct Impl;
  std::shared_ptr<Impl> impl;
};

}  // namespace tavrin::dispatch
