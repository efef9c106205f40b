#include "tavrin/platform/ElasticPool.h"

#include <system_error>
#include <utility>

namespace tavrin::platform {

ElasticPool::ElasticPool(std::chrono::nanoseconds idleLifetime) : idleLifetime_(idleLifetime) {}

ElasticPool::~ElasticPool() {
  std::unique_lock lock(m_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [&] { return workers_.empty(); });
  joinFinished(lock);
}

void ElasticPool::post(Task task) {
  std::unique_lock lock(m_);
  tasks_.push_back(std::move(task));
  if (idle_ > 0) {
    --idle_;
    ++claims_;
    wake_.notify_one();
  } else {
    const Worker self = workers_.emplace(workers_.end());
    try {
      // The worker waits for the lock we hold, so it never sees its entry unset.
      *self = std::thread([this, self] { work(self); });
    } catch (const std::system_error&) {
      workers_.erase(self);
    }
  }
}

std::size_t ElasticPool::workerCount() const {
  std::lock_guard lock(m_);
  return workers_.size();
}

void ElasticPool::work(Worker self) {
  std::unique_lock lock(m_);
  for (;;) {
    if (!tasks_.empty()) {
      Task t = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      if (t) t();
      t = nullptr;  // captured state is released off the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    wake_.wait_for(lock, idleLifetime_, [&] { return claims_ > 0 || stopping_; });
    if (claims_ > 0) {
      --claims_;  // the claimant already took us off the idle count
      continue;
    }
    --idle_;
    if (!stopping_) break;  // idle for the whole lifetime
  }
  if (stopping_) {
    finished_.splice(finished_.end(), workers_, self);  // the destructor joins it
  } else {
    // Idle for its whole lifetime: no post may come to join it, and a finished thread nobody joins is a
    // leak, so it lets itself go.
    self->detach();
    workers_.erase(self);
  }
  ended_.notify_all();
}

// Joins workers that have left work() because the pool is stopping; each has nothing left to do but return.
void ElasticPool::joinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::list<std::thread> done;
  done.swap(finished_);
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

}  // namespace tavrin::platform
