/*
 * Checks the rules of serial queues, the sharing of the worker pool between many queues, and the
 * timed wait of the semaphore. Most tests queue items that record what they saw in locals, wait
 * for them, and then compare. The wait is an empty sync(), which runs behind the items queued
 * before it, a semaphore signalled by the item, or a poll of an atomic count. Long timeouts such
 * as 5s only bound a failing run; short sleeps set up the overlap a test needs.
 */
#include "os/serial_queue.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "os/semaphore.h"

namespace tavik::os {
namespace {

using namespace std::chrono_literals;

// Threads of this process now.
int threadCount() {
  int n = 0;
  // The kernel lists one directory here for each live thread of the process.
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// More queues than the pool has workers, whatever the machine.
constexpr int kManyQueues = 40;

// Each queue sits behind a pointer, so its address stays the same when the vector grows or is
// moved, and items may capture it raw.
std::vector<std::unique_ptr<SerialQueue>> makeQueues(int n, const char* label) {
  std::vector<std::unique_ptr<SerialQueue>> queues;
  for (int i = 0; i < n; ++i) queues.push_back(std::make_unique<SerialQueue>(label));
  return queues;
}

TEST(SerialQueue, RunsItemsInTheOrderTheyWereQueued) {
  SerialQueue queue("test.fifo");
  std::vector<int> seen;
  // The vector needs no lock: items run one at a time, and the test reads it only after the sync()
  // below.
  for (int i = 0; i < 5000; ++i) queue.async([&seen, i] { seen.push_back(i); });
  queue.sync([] {});
  ASSERT_EQ(seen.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(seen[i], i);
}

TEST(SerialQueue, NeverRunsTwoItemsAtOnceWhateverThreadsQueueThem) {
  SerialQueue queue("test.exclusive");
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto item = [&] {
          // The count goes from 0 to 1 and back for each item, so a nonzero value on entry means
          // another item is still inside.
          if (inside.fetch_add(1) != 0) overlaps++;
          std::this_thread::yield();  // give another item the chance to overlap
          inside.fetch_sub(1);
          ran++;
        };
        // Of its 500 items, each producer hands over 50 by sync(), 50 by after() and 400 by
        // async(), so all three paths compete for the queue.
        if (i % 10 == 0) {
          queue.sync(item);
        } else if (i % 10 == 1) {
          queue.after(1ms, item);
        } else {
          queue.async(item);
        }
      }
    });
  }
  // Joining is not enough: delayed items may still be with the reactor, so the test goes on to
  // poll until all 4000 have run.
  for (auto& p : producers) p.join();
  while (ran.load() < 8 * 500) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(SerialQueue, PerProducerOrderHoldsAcrossThreads) {
  SerialQueue queue("test.order");
  constexpr int kThreads = 4, kItems = 2000;
  // Starting at -1 lets the first item, 0, pass the same check as the rest. Each slot follows one
  // producer, because the order between producers is not fixed.
  std::vector<int> last(kThreads, -1);
  std::atomic<int> outOfOrder{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        queue.async([&, t, i] {
          if (last[t] != i - 1) outOfOrder++;
          last[t] = i;
        });
      }
    });
  }
  for (auto& p : producers) p.join();
  queue.sync([] {});
  EXPECT_EQ(outOfOrder.load(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(last[t], kItems - 1);
}

TEST(SerialQueue, SyncWaitsForEarlierItemsAndRunsOnTheQueue) {
  SerialQueue queue("test.sync");
  std::atomic<bool> earlierDone{false};
  queue.async([&] {
    std::this_thread::sleep_for(50ms);
    earlierDone = true;
  });
  // Plain bools will do, since sync() runs its item on the calling thread before it returns.
  bool onQueue = false, sawEarlier = false;
  queue.sync([&] {
    onQueue = queue.isCurrent();
    sawEarlier = earlierDone.load();
  });
  EXPECT_TRUE(onQueue);
  EXPECT_TRUE(sawEarlier);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, SyncFromAnItemOfAnotherQueueRunsWithBothCurrent) {
  SerialQueue service("test.service"), session("test.session");
  // The last flag starts true, so the test fails if the line that clears it is never reached.
  bool serviceCurrent = false, sessionCurrent = false, afterwards = true;
  // Both queues are idle, so both items run on the test's own thread, the inner one nested in the
  // outer.
  service.sync([&] {
    session.sync([&] {
      serviceCurrent = service.isCurrent();
      sessionCurrent = session.isCurrent();
    });
    afterwards = session.isCurrent();
  });
  EXPECT_TRUE(serviceCurrent);
  EXPECT_TRUE(sessionCurrent);
  EXPECT_FALSE(afterwards);
}

TEST(SerialQueue, SyncOnAnIdleQueueStillWaitsForAnItemThatIsRunning) {
  SerialQueue queue("test.sync-busy");
  std::atomic<bool> started{false}, finished{false};
  queue.async([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  while (!started) std::this_thread::yield();
  bool sawFinished = false;
  // The running item has already left the list, so the list is empty while the queue is still
  // held. sync() has to go by the hold, not by the list, to wait here.
  queue.sync([&] { sawFinished = finished.load(); });
  EXPECT_TRUE(sawFinished);
}

TEST(SerialQueue, AfterRunsOnceTheDelayHasPassed) {
  SerialQueue queue("test.after");
  Semaphore done;
  // Taken before after() is called, so the measured time can't come out shorter than the delay.
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ranAt;
  bool onQueue = false;
  queue.after(100ms, [&] {
    ranAt = std::chrono::steady_clock::now();
    onQueue = queue.isCurrent();
    // Signalled last: the semaphore's mutex makes the plain variables written above visible to the
    // waiting test.
    done.signal();
  });
  ASSERT_TRUE(done.waitFor(5s));
  EXPECT_GE(ranAt - start, 100ms);
  EXPECT_TRUE(onQueue);
}

TEST(SerialQueue, AfterItemsRunInDeadlineOrderBetweenOtherItems) {
  SerialQueue queue("test.after-order");
  std::vector<int> seen;
  Semaphore done;
  // Queued in the reverse of the expected order, so handing items over in call order would give 3,
  // 2, 1. Only the last to run signals.
  queue.after(60ms, [&] {
    seen.push_back(3);
    done.signal();
  });
  queue.after(20ms, [&] { seen.push_back(2); });
  queue.async([&] { seen.push_back(1); });
  ASSERT_TRUE(done.waitFor(5s));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, WorkQueuedBeforeTheLastHandleGoesStillRuns) {
  std::atomic<int> ran{0};
  {
    SerialQueue queue("test.drain");
    for (int i = 0; i < 100; ++i) queue.async([&] { ran++; });
  }
  // No wait is needed: the last handle's destructor runs an empty sync item behind the 100 queued
  // ones.
  EXPECT_EQ(ran.load(), 100);
}

TEST(SerialQueue, LastHandleMayGoOnTheQueueItself) {
  Semaphore done;
  {
    auto queue = std::make_shared<SerialQueue>("test.self-release");
    auto* raw = queue.get();
    // The closure takes over the only handle, and the raw pointer is left to make the call. A
    // shared pointer is used because std::function needs a closure that can be copied.
    raw->async([q = std::move(queue), &done]() mutable {
      // The handle finds its queue current here and skips the final sync, which would otherwise
      // wait for the very item that is running.
      q.reset();  // the last handle goes while its item runs
      done.signal();
    });
  }
  EXPECT_TRUE(done.waitFor(5s));
}

// Queues that never run dry take turns with the others: each hands its worker back after a batch.
TEST(SerialQueuePool, BusyQueuesDoNotStarveAnother) {
  auto busy = makeQueues(kManyQueues, "test.busy");
  std::atomic<bool> stop{false};
  // Items queued or running. An item counts its successor before it uncounts itself, so the count
  // can't touch 0 until the chains have ended.
  std::atomic<int> pending{0};
  // A named std::function, so that the lambda can queue itself again through the reference.
  std::function<void(SerialQueue*)> spin = [&](SerialQueue* q) {
    auto end = std::chrono::steady_clock::now() + 200us;
    while (std::chrono::steady_clock::now() < end) {
    }
    if (!stop) {
      pending++;
      q->async([&, q] { spin(q); });
    }
    pending--;
  };
  for (auto& q : busy) {
    // Four chains a queue make 160 in all, so a worker finds more work in the same queue until its
    // batch is used up.
    for (int i = 0; i < 4; ++i) {
      pending++;
      q->async([&, q = q.get()] { spin(q); });
    }
  }
  std::this_thread::sleep_for(50ms);
  SerialQueue other("test.other");
  Semaphore ran;
  other.async([&] { ran.signal(); });
  EXPECT_TRUE(ran.waitFor(5s)) << "a queue starved behind busy ones";
  stop = true;
  while (pending.load() > 0) std::this_thread::sleep_for(1ms);
}

// Items that wait for another queue's item, on more queues than the pool has workers: the pool
// lends workers while they wait, so the item they wait for runs.
TEST(SerialQueuePool, ItemsThatWaitDoNotStallTheQueuesTheyWaitFor) {
  auto waiting = makeQueues(kManyQueues, "test.waiting");
  Semaphore go, done;
  std::atomic<int> inside{0};
  for (auto& q : waiting) {
    q->async([&] {
      inside++;
      // Shorter than the 20s the test waits below, so a stall is reported here first. The item
      // signals even then, which keeps the test from waiting on it.
      bool got = go.waitFor(10s);  // as the service queue waits for a session's completion
      EXPECT_TRUE(got);
      done.signal();
    });
  }
  while (inside.load() < kManyQueues) std::this_thread::sleep_for(1ms);
  // Made only once all 40 items are inside together, which is more than the pool's base number of
  // workers, at most 8, could hold.
  SerialQueue signaller("test.signaller");
  signaller.async([&] {
    for (int i = 0; i < kManyQueues; ++i) go.signal();
  });
  for (int i = 0; i < kManyQueues; ++i) ASSERT_TRUE(done.waitFor(20s));
}

// sync() from items on many queues onto one busy queue: every caller waits its turn without a
// free worker, runs with both queues current, and the queue's own items still run in order.
TEST(SerialQueuePool, SyncFromItemsOfManyQueuesOntoABusyOne) {
  SerialQueue target("test.target");
  auto callers = makeQueues(kManyQueues, "test.caller");
  std::vector<int> order;
  // Keeps the target busy for a while, so that callers find it held and queue up for a turn.
  target.async([] { std::this_thread::sleep_for(20ms); });
  for (int i = 0; i < 100; ++i) target.async([&order, i] { order.push_back(i); });
  std::atomic<int> bothCurrent{0}, afterwards{0};
  Semaphore done;
  for (auto& q : callers) {
    q->async([&, q = q.get()] {
      target.sync([&] {
        // Adds one per caller, and the nested check takes it away again if the chain of current
        // queues is broken, so 40 at the end means both checks held.
        if (target.isCurrent() && q->isCurrent()) bothCurrent++;
        // A nested sync onto a third queue keeps all three current.
        SerialQueue inner("test.inner");
        inner.sync([&] {
          if (!(inner.isCurrent() && target.isCurrent() && q->isCurrent())) bothCurrent--;
        });
      });
      // The return from sync() must take only the target off the chain and leave the caller's own
      // queue current.
      if (!target.isCurrent() && q->isCurrent()) afterwards++;
      done.signal();
    });
  }
  for (int i = 0; i < kManyQueues; ++i) ASSERT_TRUE(done.waitFor(20s));
  EXPECT_EQ(bothCurrent.load(), kManyQueues);
  EXPECT_EQ(afterwards.load(), kManyQueues);
  // Read on the target, where the items wrote it. An ASSERT in here leaves only the lambda, not
  // the test.
  target.sync([&] {
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  });
}

// Queues cost no thread: thousands of them, each with work, run on the pool.
TEST(SerialQueuePool, ThousandsOfQueuesRunOnAFewThreads) {
  Semaphore warm;  // the pool and the reactor, made once for the process, exist by now
  // The handle is a temporary that goes before the delay is over; the delayed item holds the queue
  // until it has run.
  SerialQueue("test.warm").after(1ms, [&] { warm.signal(); });
  ASSERT_TRUE(warm.waitFor(5s));
  // Counted after the warm-up, so the fixed workers and the reactor thread are part of the
  // baseline.
  int before = threadCount();
  constexpr int kQueues = 5000;
  auto queues = makeQueues(kQueues, "test.many");
  std::atomic<int> ran{0};
  int most = 0;
  // Delays of 0, 1 and 2 ms: the first goes straight to the queue and the other two pass through
  // the reactor, 15000 items in all.
  for (auto& q : queues)
    for (int i = 0; i < 3; ++i) q->after(i * 1ms, [&] { ran++; });
  while (ran.load() < 3 * kQueues) {
    most = std::max(most, threadCount());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(most - before, 2) << "threads grew with the number of queues";
}

// Queues and their timers need no descriptor: with none left, they work all the same.
TEST(SerialQueuePool, QueuesAndDelayedItemsWorkWithNoDescriptorLeft) {
  SerialQueue("test.warm").sync([] {});  // the pool and the reactor exist by now
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> taken;
  rlimit low = saved;
  // Only the soft limit is lowered, so the process may raise it again without privileges. An
  // ASSERT that failed before it is restored would leave later tests with 64.
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Duplicates a descriptor until none is left below the limit.
  for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
  std::atomic<int> ran{0};
  {
    auto queues = makeQueues(200, "test.no-fds");
    for (auto& q : queues) {
      q->async([&] { ran++; });
      q->after(1ms, [&] { ran++; });
    }
    // Covers the async() items only; delayed ones may still be on their way, hence the poll for 2
    // * 200 = 400.
    for (auto& q : queues) q->sync([] {});
    while (ran.load() < 400) std::this_thread::sleep_for(1ms);
  }
  for (int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(ran.load(), 400);
}

TEST(Semaphore, WaitGivesUpAtTheDeadlineAndTakesASignal) {
  Semaphore sem;
  auto start = std::chrono::steady_clock::now();
  // Nobody signals, so the wait runs its full length and leaves the count at 0.
  EXPECT_FALSE(sem.waitFor(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    sem.signal();
  });
  EXPECT_TRUE(sem.waitFor(5s));
  t.join();
  sem.signal();
  sem.signal();
  // Two signals are stored as a count of 2. A zero timeout still takes one that is there, so two
  // waits succeed and the third fails.
  EXPECT_TRUE(sem.waitFor(0ms));
  EXPECT_TRUE(sem.waitFor(0ms));
  EXPECT_FALSE(sem.waitFor(0ms));
}

}  // namespace
}  // namespace tavik::os
