#pragma once
// Worker threads that grow with the work: a posted task claims an idle worker or starts a new one, so a
// task that blocks never holds up another. A worker idle for the idle lifetime ends. The global dispatch
// queue and the HTTP transport each own one.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tavrin::platform {

class ElasticPool {
 public:
  using Task = std::function<void()>;

  explicit ElasticPool(std::chrono::nanoseconds idleLifetime);
  // Runs what is queued, then joins every worker: a task that never returns blocks it.
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Never runs the task inline. When no thread can be started, the task waits for the next worker that
  // finishes a task (or for the next post that can start one).
  void post(Task task);

  // Workers alive now, busy or idle.
  std::size_t workerCount() const;

 private:
  using Worker = std::list<std::thread>::iterator;
  void work(Worker self);
  void joinFinished(std::unique_lock<std::mutex>& lock);

  const std::chrono::nanoseconds idleLifetime_;
  mutable std::mutex m_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<Task> tasks_;
  std::list<std::thread> workers_;   // alive
  std::list<std::thread> finished_;  // returned from work() while stopping, not yet joined
  int idle_ = 0;
  int claims_ = 0;
  bool stopping_ = false;
};

}  // namespace tavrin::platform
