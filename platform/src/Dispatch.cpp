/*
 * Runs tasks on a main queue, a concurrent global queue and serial queues, at once, after a delay
 * or repeatedly. The free functions near the end ask current() for a backend: the installed manual
 * one, or else the real one. The real backend runs main-queue work from GLib's default main
 * context and the rest on threads, with one timer thread posting due work to its target queue. The
 * manual backend holds tasks and timers until its owner drains them or advances a virtual clock. A
 * timer shares a cancel flag with its work, so cancelling also stops a firing that is queued but
 * not started.
 */
#include "tavrin/platform/Dispatch.h"

#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <glib.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tavrin/platform/ElasticPool.h"

namespace tavrin::dispatch {

namespace {

// Repeating timers with no interval would spin; the platform floors tiny leeways too.
constexpr Duration kMinRepeatInterval = std::chrono::milliseconds(1);
// Idle global-queue workers linger this long before exiting.
constexpr auto kIdleWorkerLifetime = std::chrono::seconds(5);

// Zero, negative and sub-millisecond intervals become 1 ms; 5 ms stays 5 ms.
Duration repeatInterval(Duration d) { return d < kMinRepeatInterval ? kMinRepeatInterval : d; }

// An exception escaping a task cannot unwind through GLib or a worker loop; fail loudly instead.
void runTask(const Task& task) noexcept {
  if (task) task();
}

struct Backend {
  virtual ~Backend() = default;
  virtual MainQueue& main() = 0;
  virtual Queue& global() = 0;
  virtual const Clock& clockRef() const = 0;
  virtual std::shared_ptr<Queue> makeSerial(std::string label) = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Shared cancellation state: the task only runs if nobody cancelled before it started.
struct CancelState {
  std::atomic<bool> cancelled{false};
};

// The flag is read when the wrapper runs, not when it is queued, so a cancel in between turns the
// queued call into a no-op. A task that has already started runs to its end.
Task guarded(const std::shared_ptr<CancelState>& state, Task task) {
  return [state, task = std::move(task)] {
    if (!state->cancelled.load()) task();
  };
}

// ---------------------------------------------------------------------------------------------------------
// Real backend

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

// Delayed work for queues other than the main one: one thread, entries ordered by deadline then sequence.
class TimerThread {
 public:
  using Key = std::pair<TimePoint, std::uint64_t>;

  struct Entry;
  // Given to the caller as the timer and also held by its entry, so dropping the caller's handle
  // does not stop the timer; cancel() does.
  struct Handle final : Timer {
    std::shared_ptr<CancelState> state = std::make_shared<CancelState>();
    TimerThread* owner = nullptr;
    std::mutex m;  // guards key
    Key key{};
    std::atomic<bool> inFlight{false};
    void cancel() override {
      // Set before the removal: a firing that loop() has already taken out of the map can no
      // longer be erased, and only this flag stops it.
      state->cancelled.store(true);
      owner->remove(this);
    }
    bool isCancelled() const override { return state->cancelled.load(); }
  };

  struct Entry {
    std::shared_ptr<Handle> handle;
    std::function<void(Task)> post;  // keeps the target queue alive until the timer is done
    Task task;
    Duration interval{0};  // zero for one-shot
  };

  static TimerThread& instance() {
    static TimerThread* t = new TimerThread;  // never destroyed: its thread may outlive static destruction
    return *t;
  }

  TimerHandle schedule(Duration delay, Duration interval, Task task, std::function<void(Task)> post) {
    auto h = std::make_shared<Handle>();
    h->owner = this;
    // The lock order is m_ first, then the handle's m, here as in remove() and loop().
    std::lock_guard lock(m_);
    ensureThread();
    // The sequence number keeps keys unique and lets timers with equal deadlines fire in the order
    // they were scheduled. A negative delay counts as due now.
    const Key key{std::chrono::steady_clock::now() + std::max(delay, Duration(0)), seq_++};
    {
      std::lock_guard hl(h->m);
      h->key = key;
    }
    entries_.emplace(key, Entry{h, std::move(post), std::move(task), interval});
    // The loop may be asleep until a later deadline than the new one, so it has to look at the
    // first entry again.
    cv_.notify_all();
    return h;
  }

  void remove(Handle* h) {
    std::lock_guard lock(m_);
    Key key;
    {
      std::lock_guard hl(h->m);
      key = h->key;
    }
    // A one-shot that has fired has no entry under its key, so nothing is erased. For a repeating
    // timer loop() has moved the key on, so this finds the next firing.
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.handle.get() == h) entries_.erase(it);
    cv_.notify_all();
  }

 private:
  void ensureThread() {
    if (started_) return;
    started_ = true;
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(m_);
    while (true) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = entries_.begin();
      // Copied out of the entry, as remove() can erase that entry while wait_until has the mutex
      // released.
      const TimePoint due = it->first.first;
      if (std::chrono::steady_clock::now() < due) {
        // Starts over after any wake-up instead of firing this entry, since an earlier timer may
        // have been added or this one removed meanwhile.
        cv_.wait_until(lock, due);
        continue;
      }
      Entry e = std::move(it->second);
      entries_.erase(it);
      if (e.handle->state->cancelled.load()) continue;
      if (e.interval > Duration(0)) {
        // The next deadline counts from the last one, so small delays do not add up, but it is not
        // set in the past. Due at 100 ms with a 50 ms interval: handled at 120 ms the next is 150
        // ms; handled at 400 ms it is 400 ms, which skips the backlog.
        const Key next{std::max(due + e.interval, std::chrono::steady_clock::now()), seq_++};
        {
          std::lock_guard hl(e.handle->m);
          e.handle->key = next;
        }
        // The post function and task are copied because the originals are moved out below for the
        // current firing. With the next firing already in the map, a cancel() from inside the
        // running task finds it and erases it.
        entries_.emplace(next, Entry{e.handle, e.post, e.task, e.interval});
      }
      auto post = std::move(e.post);
      Task run;
      if (e.interval > Duration(0)) {
        // Like a timer source, a repeating timer coalesces: no new firing while the last one is queued or
        // running, so its task never runs concurrently with itself.
        if (e.handle->inFlight.exchange(true)) continue;
        // The flag is cleared even when a cancel made the wrapper skip the task. With a 10 ms
        // interval and a task that starts at 10 ms and takes 35 ms, the firings at 20, 30 and 40
        // ms are dropped and the one at 50 ms runs.
        run = [h = e.handle, task = std::move(e.task)] {
          if (!h->state->cancelled.load()) task();
          h->inFlight.store(false);
        };
      } else {
        run = guarded(e.handle->state, std::move(e.task));
      }
      // Posting takes the target queue's own lock; with m_ released, other threads can schedule
      // and cancel timers meanwhile.
      lock.unlock();
      post(std::move(run));
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::map<Key, Entry> entries_;
  std::uint64_t seq_ = 0;
  bool started_ = false;
};

// The main queue over the GLib default main context: one source of ours that is ready while its deque holds
// tasks, and runs them one per dispatch so that GTK's own events interleave.
class GlibMainQueue final : public MainQueue {
 public:
  GlibMainQueue() {
    static GSourceFuncs funcs = {&GlibMainQueue::prepare, &GlibMainQueue::check, &GlibMainQueue::dispatchSource,
                                 nullptr, nullptr, nullptr};
    source_ = reinterpret_cast<FifoSource*>(g_source_new(&funcs, sizeof(FifoSource)));
    // Released here and acquired by the callbacks: the queue may be made on a worker while the main thread
    // already iterates the context, and GLib's futex lock that orders the attach is invisible to TSAN.
    std::atomic_ref(source_->owner).store(this, std::memory_order_release);
    g_source_set_priority(&source_->base, G_PRIORITY_DEFAULT);
    g_source_set_name(&source_->base, "tavrin main queue");
    g_source_attach(&source_->base, g_main_context_default());
  }

  void async(Task task) override {
    {
      std::lock_guard lock(m_);
      tasks_.push_back(std::move(task));
    }
    // The source sets no timeout of its own, so a context asleep in poll would not notice the new
    // task without this.
    g_main_context_wakeup(g_main_context_default());
  }

  TimerHandle asyncAfter(Duration delay, Task task) override { return addTimeout(delay, Duration(0), std::move(task)); }

  TimerHandle scheduleRepeating(Duration interval, Task task) override {
    const Duration i = repeatInterval(interval);
    return addTimeout(i, i, std::move(task));
  }

  // On Linux the first thread of a process has a thread id equal to the process id, so the answer
  // does not depend on which thread made the queue.
  bool isMainThread() const override { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

 private:
  // GLib allocates this whole struct in g_source_new and hands it back as a GSource*, so base has
  // to stay the first member for the casts to hold.
  struct FifoSource {
    GSource base;
    GlibMainQueue* owner;
  };

  static GlibMainQueue* ownerOf(GSource* s) {
    return std::atomic_ref(reinterpret_cast<FifoSource*>(s)->owner).load(std::memory_order_acquire);
  }

  bool hasTasks() {
    std::lock_guard lock(m_);
    return !tasks_.empty();
  }

  // A timeout of -1 means this source puts no limit on the poll; new work arrives through the
  // wake-up in async().
  static gboolean prepare(GSource* s, gint* timeout) {
    *timeout = -1;
    return ownerOf(s)->hasTasks();
  }
  static gboolean check(GSource* s) { return ownerOf(s)->hasTasks(); }
  // The task is popped under the lock but runs outside it, so it may call async() itself. GLib
  // does not dispatch a source recursively by default, so a nested main loop run by a task gets no
  // further tasks from this queue until that task returns.
  static gboolean dispatchSource(GSource* s, GSourceFunc, gpointer) {
    GlibMainQueue* self = ownerOf(s);
    Task task;
    {
      std::lock_guard lock(self->m_);
      if (self->tasks_.empty()) return G_SOURCE_CONTINUE;
      task = std::move(self->tasks_.front());
      self->tasks_.pop_front();
    }
    runTask(task);
    return G_SOURCE_CONTINUE;
  }

  struct GTimer final : Timer {
    std::shared_ptr<CancelState> state = std::make_shared<CancelState>();
    std::mutex m;
    GSource* source = nullptr;  // our reference, dropped on cancel
    ~GTimer() override {
      if (source != nullptr) g_source_unref(source);
    }
    void cancel() override {
      state->cancelled.store(true);
      std::lock_guard lock(m);
      if (source != nullptr) g_source_destroy(source);  // harmless when it already fired and was removed
    }
    bool isCancelled() const override { return state->cancelled.load(); }
  };

  // Belongs to the GLib source: the destroy function given with the callback deletes it, whether
  // the source ends by returning G_SOURCE_REMOVE or through cancel().
  struct TimeoutData {
    std::shared_ptr<CancelState> state;
    Task task;
    bool repeating;
  };

  // The flag is read again after the task so that a repeating timer cancelled by its own task is
  // removed.
  static gboolean onTimeout(gpointer p) {
    auto* d = static_cast<TimeoutData*>(p);
    if (d->state->cancelled.load()) return G_SOURCE_REMOVE;
    runTask(d->task);
    return d->repeating && !d->state->cancelled.load() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  TimerHandle addTimeout(Duration delay, Duration interval, Task task) {
    auto timer = std::make_shared<GTimer>();
    // Rounds up so that a timer does not fire early: 1.2 ms becomes 2 ms. Negative values become 0
    // and very long ones stop at the largest guint.
    const auto ms = [](Duration d) {
      const auto v = std::chrono::ceil<std::chrono::milliseconds>(std::max(d, Duration(0))).count();
      return static_cast<guint>(std::min<long long>(v, G_MAXUINT));
    };
    auto* data = new TimeoutData{timer->state, std::move(task), interval > Duration(0)};
    // The first firing needs the delay, later ones the interval; a one-shot uses the delay alone.
    GSource* src = g_timeout_source_new(ms(interval > Duration(0) ? interval : delay));
    g_source_set_callback(src, &GlibMainQueue::onTimeout, data, [](gpointer p) { delete static_cast<TimeoutData*>(p); });
    {
      std::lock_guard lock(timer->m);
      timer->source = src;  // keeps the reference from g_timeout_source_new
    }
    g_source_attach(src, g_main_context_default());
    return timer;
  }

  std::mutex m_;
  std::deque<Task> tasks_;
  FifoSource* source_ = nullptr;
};

// The global queue: a worker per concurrently blocked task, so a blocked task never starves another.
class ElasticQueue final : public Queue {
 public:
  void async(Task task) override {
    pool_.post([t = std::move(task)] { runTask(t); });
  }

  TimerHandle asyncAfter(Duration delay, Task task) override {
    // Capturing the bare this is enough here because the queue is a member of the RealBackend that
    // is never destroyed; ThreadQueue has to hold a shared_ptr instead.
    return TimerThread::instance().schedule(delay, Duration(0), std::move(task), [this](Task t) { async(std::move(t)); });
  }

  TimerHandle scheduleRepeating(Duration interval, Task task) override {
    const Duration i = repeatInterval(interval);
    return TimerThread::instance().schedule(i, i, std::move(task), [this](Task t) { async(std::move(t)); });
  }

 private:
  tavrin::platform::ElasticPool pool_{kIdleWorkerLifetime};
};

// A serial queue with its own thread. The thread runs until the queue object is gone and its tasks are done;
// pending timers keep the queue alive.
class ThreadQueue final : public Queue, public std::enable_shared_from_this<ThreadQueue> {
 public:
  // The thread gets its own reference to the state and none to the queue object, so it can finish
  // the remaining tasks after the queue is gone.
  explicit ThreadQueue(std::string label) : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    std::thread([s = state_] { run(s); }).detach();
  }
  // Signals the thread without joining it. The last reference may be dropped by a task on this
  // queue's own thread, where a join would wait for itself.
  ~ThreadQueue() override {
    std::lock_guard lock(state_->m);
    state_->closing = true;
    state_->cv.notify_all();
  }

  void async(Task task) override {
    std::lock_guard lock(state_->m);
    state_->tasks.push_back(std::move(task));
    state_->cv.notify_one();
  }

  TimerHandle asyncAfter(Duration delay, Task task) override {
    return TimerThread::instance().schedule(delay, Duration(0), std::move(task), poster());
  }

  TimerHandle scheduleRepeating(Duration interval, Task task) override {
    const Duration i = repeatInterval(interval);
    return TimerThread::instance().schedule(i, i, std::move(task), poster());
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Task> tasks;
    bool closing = false;
    std::string label;
  };

  // Needs the queue to be owned by a shared_ptr, as makeSerial() arranges; shared_from_this()
  // throws otherwise.
  std::function<void(Task)> poster() {
    return [self = shared_from_this()](Task t) { self->async(std::move(t)); };
  }

  static void run(std::shared_ptr<State> s) {
    // Thread names are limited to 15 bytes; the label helps in debuggers.
    pthread_setname_np(pthread_self(), s->label.substr(0, 15).c_str());
    std::unique_lock lock(s->m);
    while (true) {
      s->cv.wait(lock, [&] { return !s->tasks.empty() || s->closing; });
      // Reached with no tasks only when closing is set, so tasks queued before the queue went away
      // still run first.
      if (s->tasks.empty()) return;
      Task t = std::move(s->tasks.front());
      s->tasks.pop_front();
      lock.unlock();
      runTask(t);
      // Destroys the task's captures while the lock is free. They may hold the last reference to
      // this queue, whose destructor locks the same mutex and would deadlock if the task were
      // destroyed after the relock.
      t = nullptr;
      lock.lock();
    }
  }

  std::shared_ptr<State> state_;
};

class RealBackend final : public Backend {
 public:
  MainQueue& main() override {
    // Made on first use, possibly by several threads at once, so a process that asks for no main
    // queue attaches no source to the GLib context.
    std::call_once(mainOnce_, [this] { main_ = new GlibMainQueue; });
    return *main_;
  }
  Queue& global() override { return global_; }
  const Clock& clockRef() const override { return clock_; }
  std::shared_ptr<Queue> makeSerial(std::string label) override { return std::make_shared<ThreadQueue>(std::move(label)); }

 private:
  std::once_flag mainOnce_;
  GlibMainQueue* main_ = nullptr;  // its source stays attached for the life of the process
  ElasticQueue global_;
  SteadyClock clock_;
};

RealBackend& realBackend() {
  static RealBackend* b = new RealBackend;  // never destroyed: worker threads may still use it at exit
  return *b;
}

// The installed manual backend, if any; kept alive while installed.
std::mutex gInstallMutex;
// gManual owns the installed backend, while gCurrent is the bare pointer that current() reads
// without a lock; null there selects the real backend.
std::shared_ptr<Backend> gManual;
std::atomic<Backend*> gCurrent{nullptr};

Backend& current() {
  Backend* b = gCurrent.load(std::memory_order_acquire);
  return b != nullptr ? *b : realBackend();
}

}  // namespace

// -------------------------------------------------------------------------------------------------------------
// Manual backend

struct ManualBackend::Impl : Backend, std::enable_shared_from_this<ManualBackend::Impl> {
  using QueueId = int;
  static constexpr QueueId kMain = 0;
  static constexpr QueueId kGlobal = 1;

  struct TimerEntry {
    QueueId queue;
    Task task;
    Duration interval;  // zero for one-shot
    std::shared_ptr<CancelState> state;
  };
  using Key = std::pair<TimePoint, std::uint64_t>;

  // Holds the backend weakly, so a timer kept after the backend is gone can still be cancelled. It
  // does not know its key, so cancel() searches the timers for its shared state; a firing already
  // queued is stopped by the flag alone.
  struct ManualTimer final : Timer {
    std::weak_ptr<Impl> impl;
    std::shared_ptr<CancelState> state = std::make_shared<CancelState>();
    void cancel() override {
      state->cancelled.store(true);
      if (auto i = impl.lock()) {
        std::lock_guard lock(i->m);
        for (auto it = i->timers.begin(); it != i->timers.end();) {
          if (it->second.state == state) it = i->timers.erase(it);
          else ++it;
        }
      }
    }
    bool isCancelled() const override { return state->cancelled.load(); }
  };

  class ManualQueue : public MainQueue {
   public:
    ManualQueue(std::weak_ptr<Impl> impl, QueueId id) : impl_(std::move(impl)), id_(id) {}
    void async(Task task) override {
      // Once the backend is gone the task is dropped; schedule() likewise returns a timer that
      // does not fire.
      if (auto i = impl_.lock()) i->enqueue(id_, std::move(task));
    }
    TimerHandle asyncAfter(Duration delay, Task task) override {
      return schedule(std::max(delay, Duration(0)), Duration(0), std::move(task));
    }
    TimerHandle scheduleRepeating(Duration interval, Task task) override {
      const Duration i = repeatInterval(interval);
      return schedule(i, i, std::move(task));
    }
    bool isMainThread() const override {
      // The main thread is the one that created the backend, that is, the caller of install(). The
      // queue of any id gives the same answer.
      auto i = impl_.lock();
      return i != nullptr && std::this_thread::get_id() == i->mainThread;
    }

   private:
    TimerHandle schedule(Duration delay, Duration interval, Task task) {
      auto t = std::make_shared<ManualTimer>();
      t->impl = impl_;
      if (auto i = impl_.lock()) {
        std::lock_guard lock(i->m);
        i->timers.emplace(Key{i->virtualNow + delay, i->seq++}, TimerEntry{id_, std::move(task), interval, t->state});
      }
      return t;
    }
    std::weak_ptr<Impl> impl_;
    QueueId id_;
  };

  class ManualClock final : public Clock {
   public:
    explicit ManualClock(const Impl* impl) : impl_(impl) {}
    TimePoint now() const override {
      std::lock_guard lock(impl_->m);
      return impl_->virtualNow;
    }

   private:
    const Impl* impl_;
  };

  Impl() : clock(this) {}

  // Separate from the constructor because weak_from_this() is empty until a shared_ptr owns the
  // object. Creating both deques here also lets pendingMainTasks() use at().
  void init() {
    mainQueue = std::make_unique<ManualQueue>(weak_from_this(), kMain);
    globalQueue = std::make_unique<ManualQueue>(weak_from_this(), kGlobal);
    queues[kMain];
    queues[kGlobal];
  }

  MainQueue& main() override { return *mainQueue; }
  Queue& global() override { return *globalQueue; }
  const Clock& clockRef() const override { return clock; }
  // The label is not used. The deque belongs to the backend and not to the returned queue object,
  // so tasks already queued still run after the caller drops the queue.
  std::shared_ptr<Queue> makeSerial(std::string) override {
    std::lock_guard lock(m);
    const QueueId id = nextQueue++;
    queues[id];
    return std::make_shared<ManualQueue>(weak_from_this(), id);
  }

  void enqueue(QueueId id, Task task) {
    std::lock_guard lock(m);
    queues[id].push_back(std::move(task));
  }

  // Pops the next task: the main queue's first, then the other queues in creation order.
  bool popNext(bool mainOnly, Task& out) {
    std::lock_guard lock(m);
    // The map is ordered by id and kMain is the smallest, which gives the main queue its priority
    // and lets mainOnly stop at the second entry. Each call starts from the main queue again, so a
    // main task posted by a serial task runs before that serial queue's next one.
    for (auto& [id, q] : queues) {
      if (mainOnly && id != kMain) break;
      if (!q.empty()) {
        out = std::move(q.front());
        q.pop_front();
        return true;
      }
    }
    return false;
  }

  // Runs tasks on the calling thread, with the lock free, until none is left, including those
  // added meanwhile; a task that keeps posting itself keeps this from returning. The count
  // includes firings whose timer was cancelled after they were queued.
  std::size_t drain(bool mainOnly) {
    std::size_t n = 0;
    Task t;
    while (popNext(mainOnly, t)) {
      runTask(t);
      t = nullptr;
      ++n;
    }
    return n;
  }

  // Fires the earliest timer due by `target`; false when none is.
  bool fireNext(TimePoint target) {
    std::unique_lock lock(m);
    auto it = timers.begin();
    if (it == timers.end() || it->first.first > target) return false;
    const TimePoint at = it->first.first;
    TimerEntry e = std::move(it->second);
    timers.erase(it);
    // Virtual time moves to the timer's deadline, so its task sees that time on the clock, and it
    // does not move back.
    if (at > virtualNow) virtualNow = at;
    // The next firing takes a copy of the task before the original is moved into the queue below.
    // Its deadline counts from this one, so an interval stays exact in virtual time.
    if (e.interval > Duration(0)) timers.emplace(Key{at + e.interval, seq++}, TimerEntry{e.queue, e.task, e.interval, e.state});
    queues[e.queue].push_back(guarded(e.state, std::move(e.task)));
    return true;
  }

  mutable std::mutex m;
  std::thread::id mainThread = std::this_thread::get_id();
  TimePoint virtualNow{};
  std::uint64_t seq = 0;
  QueueId nextQueue = kGlobal + 1;
  std::map<QueueId, std::deque<Task>> queues;
  std::map<Key, TimerEntry> timers;
  std::unique_ptr<ManualQueue> mainQueue, globalQueue;
  ManualClock clock;
};

std::shared_ptr<ManualBackend> ManualBackend::install() {
  auto impl = std::make_shared<Impl>();
  impl->init();
  auto backend = std::make_shared<ManualBackend>();
  backend->impl = impl;
  std::lock_guard lock(gInstallMutex);
  gManual = impl;
  // Stored after init(), and with release order, so that a thread that reads the pointer in
  // current() also sees the finished queues.
  gCurrent.store(impl.get(), std::memory_order_release);
  return backend;
}

void ManualBackend::uninstall() {
  std::lock_guard lock(gInstallMutex);
  // Cleared before the reference is dropped, so later calls to current() go to the real backend
  // and not to a backend being destroyed.
  gCurrent.store(nullptr, std::memory_order_release);
  gManual.reset();
}

std::size_t ManualBackend::runUntilIdle() { return impl->drain(false); }

std::size_t ManualBackend::drainMain() { return impl->drain(true); }

// Fires due timers one at a time and drains the queues after each, so a timer that a task adds
// within the span fires in the same call. Advancing 10 ms over a 3 ms repeating timer runs it at
// 3, 6 and 9 ms and leaves the clock at 10 ms. When no timer is due, tasks already queued stay
// queued.
void ManualBackend::advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(impl->m);
    target = impl->virtualNow + std::max(d, Duration(0));
  }
  while (impl->fireNext(target)) impl->drain(false);
  std::lock_guard lock(impl->m);
  if (impl->virtualNow < target) impl->virtualNow = target;
}

TimePoint ManualBackend::now() const { return impl->clock.now(); }

std::size_t ManualBackend::pendingMainTasks() const {
  std::lock_guard lock(impl->m);
  return impl->queues.at(Impl::kMain).size();
}

// A repeating timer counts once, since only its next firing is in the map; a one-shot stops
// counting as soon as it has fired, even if its task is still queued.
std::size_t ManualBackend::pendingTimers() const {
  std::lock_guard lock(impl->m);
  return impl->timers.size();
}

// -------------------------------------------------------------------------------------------------------------

MainQueue& mainQueue() { return current().main(); }
Queue& globalQueue() { return current().global(); }
const Clock& clock() { return current().clockRef(); }
std::shared_ptr<Queue> makeSerialQueue(std::string label) { return current().makeSerial(std::move(label)); }

// On the main thread the task runs at once, ahead of tasks already queued and whatever wait says.
// From another thread with wait set, the call returns only after the main queue has run the task,
// so the main thread must be serving its queue and not be waiting for the caller.
void MainQueue::performOnMainThread(Task task, bool wait) {
  if (isMainThread()) {
    runTask(task);
    return;
  }
  if (!wait) {
    async(std::move(task));
    return;
  }
  // Shared with the queued task because the waiter can wake and return while signal() is still
  // finishing on the main thread.
  auto done = std::make_shared<Semaphore>();
  async([task = std::move(task), done] {
    runTask(task);
    done->signal();
  });
  done->wait();
}

void Semaphore::signal() {
  std::lock_guard lock(m_);
  ++count_;
  cv_.notify_one();
}

bool Semaphore::wait(Duration timeout) {
  std::unique_lock lock(m_);
  // The deadline is fixed once, so spurious wake-ups do not lengthen the wait. A zero or negative
  // timeout takes a signal that is already there or returns false without waiting for one.
  if (!cv_.wait_until(lock, std::chrono::steady_clock::now() + std::max(timeout, Duration(0)),
                      [&] { return count_ > 0; }))
    return false;
  --count_;
  return true;
}

void Semaphore::wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return count_ > 0; });
  // The count is lowered under the same lock that saw it above zero, so one signal lets one waiter
  // through. A signal sent before the wait is remembered in the count.
  --count_;
}

}  // namespace tavrin::dispatch
