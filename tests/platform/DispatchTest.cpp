#include "tavrin/platform/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "tavrin/platform/ElasticPool.h"

using namespace tavrin::dispatch;
using namespace std::chrono_literals;

namespace {

// Runs the GLib default main loop until quit() or a generous safety limit (a hang fails instead of blocking).
class MainLoop {
 public:
  MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~MainLoop() { g_main_loop_unref(loop_); }
  bool run(guint limitMs = 10000) {
    timedOut_ = false;
    const guint guard = g_timeout_add(limitMs, &MainLoop::onLimit, this);
    g_main_loop_run(loop_);
    if (!timedOut_) g_source_remove(guard);
    return !timedOut_;
  }
  void quit() { g_main_loop_quit(loop_); }  // any thread

 private:
  static gboolean onLimit(gpointer p) {
    auto* self = static_cast<MainLoop*>(p);
    self->timedOut_ = true;
    g_main_loop_quit(self->loop_);
    return G_SOURCE_REMOVE;
  }
  GMainLoop* loop_;
  bool timedOut_ = false;
};

TEST(PlatformDispatchMain, FifoFromManyThreadsAndNeverInline) {
  MainLoop loop;
  MainQueue& q = mainQueue();
  ASSERT_TRUE(q.isMainThread());
  constexpr int kThreads = 4, kPerThread = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> remaining{kThreads * kPerThread + 1};
  bool ranInline = true;
  q.async([&] {
    ranInline = false;
    if (--remaining == 0) loop.quit();
  });
  EXPECT_TRUE(ranInline);  // not yet: queued, not run
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      EXPECT_FALSE(mainQueue().isMainThread());
      for (int i = 0; i < kPerThread; ++i)
        mainQueue().async([&, t, i] {
          seen[t].push_back(i);  // only the main thread touches `seen`
          if (--remaining == 0) loop.quit();
        });
    });
  for (auto& p : producers) p.join();
  ASSERT_TRUE(loop.run());
  EXPECT_FALSE(ranInline);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(PlatformDispatchMain, TaskQueuedFromATaskRunsAfterTheOnesAlreadyQueued) {
  MainLoop loop;
  std::string order;
  mainQueue().async([&] {
    order += 'a';
    mainQueue().async([&] {
      order += 'c';
      loop.quit();
    });
  });
  mainQueue().async([&] { order += 'b'; });
  ASSERT_TRUE(loop.run());
  EXPECT_EQ(order, "abc");
}

TEST(PlatformDispatchMain, PerformOnMainThread) {
  MainLoop loop;
  // On the main thread: inline, whatever `wait` says.
  for (bool wait : {false, true}) {
    bool ran = false;
    mainQueue().performOnMainThread([&] { ran = true; }, wait);
    EXPECT_TRUE(ran);
  }
  std::atomic<bool> waitedRan{false}, waitReturnedAfterRun{false}, queuedRan{false};
  std::thread worker([&] {
    mainQueue().performOnMainThread([&] { queuedRan = true; }, /*wait=*/false);
    mainQueue().performOnMainThread(
        [&] {
          EXPECT_TRUE(mainQueue().isMainThread());
          EXPECT_TRUE(queuedRan.load());  // FIFO: the earlier queued task already ran
          waitedRan = true;
        },
        /*wait=*/true);
    waitReturnedAfterRun = waitedRan.load();
    loop.quit();
  });
  ASSERT_TRUE(loop.run());
  worker.join();
  EXPECT_TRUE(waitReturnedAfterRun);
}

// Each test runs in its own process, so here a worker is the first to use the main queue, while the main
// thread already iterates the context; the queue must still be complete when the main thread first sees it.
TEST(PlatformDispatchMain, QueueFirstMadeOnAWorkerRunsItsTasksOnTheMainThread) {
  MainLoop loop;
  std::atomic<bool> ranOnMain{false};
  std::thread worker([&] {
    mainQueue().async([&] {
      ranOnMain = mainQueue().isMainThread();
      loop.quit();
    });
  });
  ASSERT_TRUE(loop.run());
  worker.join();
  EXPECT_TRUE(ranOnMain.load());
}

TEST(PlatformDispatchMain, TimersFireAndCancel) {
  MainLoop loop;
  std::vector<std::string> events;
  auto cancelled = mainQueue().asyncAfter(5ms, [&] { events.push_back("cancelled one ran"); });
  cancelled->cancel();
  EXPECT_TRUE(cancelled->isCancelled());
  int ticks = 0;
  TimerHandle repeating;
  repeating = mainQueue().scheduleRepeating(2ms, [&] {
    EXPECT_TRUE(mainQueue().isMainThread());
    if (++ticks == 3) {
      repeating->cancel();  // from inside its own firing
      mainQueue().asyncAfter(20ms, [&] {
        events.push_back("done");
        loop.quit();
      });
    }
  });
  // Cancelling from another thread before it fires.
  auto offThread = mainQueue().asyncAfter(50ms, [&] { events.push_back("off-thread cancelled ran"); });
  std::thread([&] { offThread->cancel(); }).join();
  ASSERT_TRUE(loop.run());
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(events, std::vector<std::string>{"done"});
  repeating->cancel();  // again, after the fact: harmless
}

TEST(PlatformDispatchGlobal, BlockedTasksDoNotStarveOthers) {
  // Shared with the tasks: they may still be leaving wait() when the test returns.
  struct State {
    Semaphore release, started, thirdRan;
  };
  auto st = std::make_shared<State>();
  for (int i = 0; i < 2; ++i)
    globalQueue().async([st] {
      st->started.signal();
      st->release.wait();
    });
  ASSERT_TRUE(st->started.wait(5s));
  ASSERT_TRUE(st->started.wait(5s));
  globalQueue().async([st] { st->thirdRan.signal(); });
  const bool ok = st->thirdRan.wait(5s);
  st->release.signal();
  st->release.signal();
  EXPECT_TRUE(ok);
}

TEST(PlatformDispatchGlobal, DelayedWorkAndCancel) {
  // Shared with the tasks: a tick may still be running when cancel() returns.
  struct State {
    Semaphore fired, threeTicks;
    std::atomic<int> cancelledRuns{0}, ticks{0}, running{0};
    std::atomic<bool> overlapped{false};
  };
  auto st = std::make_shared<State>();
  auto t = globalQueue().asyncAfter(1ms, [st] { st->fired.signal(); });
  auto c = globalQueue().asyncAfter(30ms, [st] { ++st->cancelledRuns; });
  c->cancel();
  EXPECT_TRUE(st->fired.wait(5s));
  // Ticks slower than the interval: the global queue could run them side by side, the timer must not.
  auto r = globalQueue().scheduleRepeating(1ms, [st] {
    if (++st->running > 1) st->overlapped = true;
    std::this_thread::sleep_for(3ms);
    --st->running;
    if (++st->ticks == 3) st->threeTicks.signal();
  });
  EXPECT_TRUE(st->threeTicks.wait(5s));
  r->cancel();
  EXPECT_TRUE(r->isCancelled());
  EXPECT_FALSE(t->isCancelled());
  EXPECT_FALSE(st->overlapped);
  EXPECT_EQ(st->cancelledRuns.load(), 0);
}

TEST(PlatformDispatchSerial, OneAtATimeInOrderOnItsOwnThread) {
  auto q = makeSerialQueue("test.serial");
  std::vector<int> order;  // touched only by the queue's thread, read after `done`
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::thread::id first;
  std::atomic<bool> sameThread{true};
  Semaphore done;
  for (int i = 0; i < 100; ++i)
    q->async([&, i] {
      if (++running > 1) overlapped = true;
      if (i == 0) first = std::this_thread::get_id();
      else if (std::this_thread::get_id() != first) sameThread = false;
      order.push_back(i);
      --running;
    });
  q->asyncAfter(1ms, [&] {
    if (std::this_thread::get_id() != first) sameThread = false;
    done.signal();
  });
  ASSERT_TRUE(done.wait(5s));
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(sameThread);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(PlatformDispatchSerial, CancelAfterFiringButBeforeRunningStopsTheTask) {
  auto q = makeSerialQueue("busy");
  struct State {
    Semaphore release, blocked, done;
    std::atomic<bool> ran{false};
  };
  auto st = std::make_shared<State>();
  q->async([st] {
    st->blocked.signal();
    st->release.wait();
  });
  ASSERT_TRUE(st->blocked.wait(5s));
  TimerHandle t = q->asyncAfter(1ms, [st] { st->ran = true; });
  // Timers fire in deadline order, then in the order they were made, each handed to its queue before the
  // next: once this later one ran, the first waits behind the blocked task.
  Semaphore firedBefore;
  globalQueue().asyncAfter(1ms, [&firedBefore] { firedBefore.signal(); });
  ASSERT_TRUE(firedBefore.wait(5s));
  t->cancel();
  st->release.signal();
  q->async([st] { st->done.signal(); });
  ASSERT_TRUE(st->done.wait(5s));
  EXPECT_FALSE(st->ran);
}

TEST(PlatformDispatchSerial, PendingTimerKeepsTheQueueAlive) {
  auto done = std::make_shared<Semaphore>();
  {
    auto q = makeSerialQueue("short-lived");
    q->asyncAfter(5ms, [done] { done->signal(); });
  }  // the caller's reference is gone
  EXPECT_TRUE(done->wait(5s));
}

TEST(PlatformDispatchSemaphore, CountsAndTimesOut) {
  Semaphore s(1);
  EXPECT_TRUE(s.wait(0ms));   // the initial count
  EXPECT_FALSE(s.wait(0ms));  // nothing left
  EXPECT_FALSE(s.wait(10ms));
  s.signal();
  s.signal();
  EXPECT_TRUE(s.wait(0ms));
  EXPECT_TRUE(s.wait(0ms));
  Semaphore cross;
  std::thread t([&] { cross.signal(); });
  EXPECT_TRUE(cross.wait(5s));
  t.join();  // before `cross` goes away
}

TEST(PlatformDispatchExit, PendingWorkAtExitIsSafe) {
  // The process must still exit cleanly (ctest sees the exit status) with work blocked and queued everywhere.
  // Leaked on purpose: a condition variable destroyed at exit with waiters blocks in glibc.
  auto* never = new Semaphore;
  auto* started = new Semaphore;
  globalQueue().async([never, started] {
    started->signal();
    never->wait();
  });
  auto q = makeSerialQueue("exit");
  q->async([never, started] {
    started->signal();
    never->wait();
  });
  q->async([] {});
  globalQueue().asyncAfter(1h, [] {});
  mainQueue().async([] {});
  mainQueue().asyncAfter(1h, [] {});
  // Both workers are inside their tasks when the process exits.
  EXPECT_TRUE(started->wait(5s));
  EXPECT_TRUE(started->wait(5s));
}

// ---- Elastic pool ----

TEST(PlatformElasticPool, BlockedTasksNeverStarveTheOthers) {
  constexpr int kBlocked = 8;
  Semaphore started, release, lastRan;
  {
    tavrin::platform::ElasticPool pool(1h);
    for (int i = 0; i < kBlocked; ++i)
      pool.post([&] {
        started.signal();
        release.wait();
      });
    int running = 0;
    while (running < kBlocked && started.wait(5s)) ++running;
    pool.post([&] { lastRan.signal(); });
    const bool ran = lastRan.wait(5s);
    const std::size_t workers = pool.workerCount();
    for (int i = 0; i < kBlocked; ++i) release.signal();
    EXPECT_EQ(running, kBlocked);  // all blocked at once, each on a worker of its own
    EXPECT_TRUE(ran);
    EXPECT_EQ(workers, kBlocked + 1u);
  }
}

TEST(PlatformElasticPool, IdleWorkersEnd) {
  tavrin::platform::ElasticPool pool(20ms);
  Semaphore done;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the second round starts a worker again in place of the ended one
    pool.post([&] { done.signal(); });
    ASSERT_TRUE(done.wait(5s));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pool.workerCount() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool.workerCount(), 0u);
  }
}

// A worker whose idle lifetime runs out lets itself go while the pool may be going too: neither may touch
// what the other has freed (the pool is on the heap so a sanitizer sees it).
TEST(PlatformElasticPool, WorkersIdlingOutAsThePoolGoesLeaveItAlone) {
  constexpr int kTasks = 3;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    auto pool = std::make_unique<tavrin::platform::ElasticPool>(std::chrono::microseconds(round % 50));
    Semaphore done;
    for (int i = 0; i < kTasks; ++i) pool->post([&done] { done.signal(); });
    for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(done.wait(5s));
    pool.reset();
  }
}

TEST(PlatformElasticPool, DestructionWaitsForItsTasksAndWorkers) {
  constexpr int kTasks = 4;
  int finished[kTasks] = {};  // plain ints: read after the destructor, a worker left running is a race
  auto captured = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = captured;
  Semaphore gate;
  std::thread releaser;
  {
    tavrin::platform::ElasticPool pool(1h);
    for (int i = 0; i < kTasks; ++i)
      pool.post([&finished, &gate, i, captured] {
        gate.wait();
        finished[i] = 1;
      });
    captured.reset();
    releaser = std::thread([&gate] {
      for (int i = 0; i < kTasks; ++i) gate.signal();
    });
  }
  releaser.join();
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(finished[i], 1) << i;
  EXPECT_TRUE(watch.expired());
}

// ---- Manual backend ----

class PlatformDispatchManual : public ::testing::Test {
 protected:
  void SetUp() override { backend = ManualBackend::install(); }
  void TearDown() override { ManualBackend::uninstall(); }
  std::shared_ptr<ManualBackend> backend;
};

TEST_F(PlatformDispatchManual, QueuesHoldTasksUntilDrained) {
  std::string log;
  auto serial = makeSerialQueue("s");
  serial->async([&] { log += 's'; });
  globalQueue().async([&] { log += 'g'; });
  mainQueue().async([&] {
    log += 'm';
    mainQueue().async([&] { log += 'M'; });
  });
  EXPECT_EQ(log, "");
  EXPECT_EQ(backend->pendingMainTasks(), 1u);
  EXPECT_EQ(backend->drainMain(), 2u);  // includes what the main task queued
  EXPECT_EQ(log, "mM");
  EXPECT_EQ(backend->runUntilIdle(), 2u);
  EXPECT_EQ(log, "mMgs");  // global before later-created serial queues
  EXPECT_EQ(backend->runUntilIdle(), 0u);
}

TEST_F(PlatformDispatchManual, AdvanceFiresInTimeThenSchedulingOrder) {
  std::vector<std::string> fired;
  const TimePoint start = backend->now();
  auto at = [&](const char* name) {
    return [&, name] { fired.push_back(std::string(name) + "@" + std::to_string((backend->now() - start) / 1ms)); };
  };
  mainQueue().asyncAfter(30ms, at("c"));
  mainQueue().asyncAfter(10ms, at("a"));
  globalQueue().asyncAfter(10ms, at("b"));  // same time: scheduled later, fires later
  auto cancelled = mainQueue().asyncAfter(20ms, at("x"));
  cancelled->cancel();
  mainQueue().asyncAfter(20ms, [&] {
    at("d")();
    mainQueue().asyncAfter(5ms, at("e"));  // due inside the same advance
  });
  EXPECT_EQ(backend->pendingTimers(), 4u);

  backend->advance(9ms);
  EXPECT_TRUE(fired.empty());
  backend->advance(16ms);  // to 25
  EXPECT_EQ(fired, (std::vector<std::string>{"a@10", "b@10", "d@20", "e@25"}));
  EXPECT_EQ(backend->now() - start, 25ms);
  backend->advance(100ms);
  EXPECT_EQ(fired.back(), "c@30");
  EXPECT_EQ(backend->pendingTimers(), 0u);
  EXPECT_EQ(tavrin::dispatch::clock().now() - start, 125ms);  // the installed clock is the virtual one
}

TEST_F(PlatformDispatchManual, RepeatingTimerRearmsUntilCancelled) {
  int ticks = 0;
  TimerHandle t = mainQueue().scheduleRepeating(10ms, [&] { ++ticks; });
  backend->advance(35ms);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(backend->pendingTimers(), 1u);
  backend->advance(5ms);
  EXPECT_EQ(ticks, 4);
  t->cancel();
  EXPECT_EQ(backend->pendingTimers(), 0u);
  backend->advance(100ms);
  EXPECT_EQ(ticks, 4);
}

TEST_F(PlatformDispatchManual, OtherThreadsMayEnqueueAndWaitForMain) {
  EXPECT_TRUE(mainQueue().isMainThread());
  std::atomic<bool> waitedRan{false}, returned{false};
  std::thread worker([&] {
    EXPECT_FALSE(mainQueue().isMainThread());
    for (int i = 0; i < 50; ++i) mainQueue().async([] {});
    mainQueue().performOnMainThread([&] { waitedRan = true; }, /*wait=*/true);
    returned = true;
  });
  // The worker blocks until the test thread drains the main queue.
  std::size_t ran = 0;
  for (int spins = 0; spins < 5000 && !returned; ++spins) {
    ran += backend->drainMain();
    std::this_thread::sleep_for(1ms);
  }
  worker.join();
  EXPECT_TRUE(waitedRan);
  EXPECT_EQ(ran, 51u);
}

TEST_F(PlatformDispatchManual, UninstallRestoresTheRealBackend) {
  MainQueue* manualMain = &mainQueue();
  ManualBackend::uninstall();
  EXPECT_NE(&mainQueue(), manualMain);
  auto s = std::make_shared<Semaphore>();
  globalQueue().async([s] { s->signal(); });  // a real worker runs it without draining
  EXPECT_TRUE(s->wait(5s));
  backend = ManualBackend::install();
  EXPECT_NE(&mainQueue(), manualMain);
}

}  // namespace
