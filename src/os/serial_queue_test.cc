#include "os/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "os/semaphore.h"

namespace tavik::os {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsItemsInTheOrderTheyWereQueued) {
  SerialQueue queue("test.fifo");
  std::vector<int> seen;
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
          if (inside.fetch_add(1) != 0) overlaps++;
          std::this_thread::yield();  // give another item the chance to overlap
          inside.fetch_sub(1);
          ran++;
        };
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
  for (auto& p : producers) p.join();
  while (ran.load() < 8 * 500) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(SerialQueue, PerProducerOrderHoldsAcrossThreads) {
  SerialQueue queue("test.order");
  constexpr int kThreads = 4, kItems = 2000;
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
  bool serviceCurrent = false, sessionCurrent = false, afterwards = true;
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
  queue.sync([&] { sawFinished = finished.load(); });
  EXPECT_TRUE(sawFinished);
}

TEST(SerialQueue, AfterRunsOnceTheDelayHasPassed) {
  SerialQueue queue("test.after");
  Semaphore done;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ranAt;
  bool onQueue = false;
  queue.after(100ms, [&] {
    ranAt = std::chrono::steady_clock::now();
    onQueue = queue.isCurrent();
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
  EXPECT_EQ(ran.load(), 100);
}

TEST(SerialQueue, LastHandleMayGoOnTheQueueItself) {
  Semaphore done;
  {
    auto queue = std::make_shared<SerialQueue>("test.self-release");
    auto* raw = queue.get();
    raw->async([q = std::move(queue), &done]() mutable {
      q.reset();  // the last handle goes while its item runs
      done.signal();
    });
  }
  EXPECT_TRUE(done.waitFor(5s));
}

TEST(Semaphore, WaitGivesUpAtTheDeadlineAndTakesASignal) {
  Semaphore sem;
  auto start = std::chrono::steady_clock::now();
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
  EXPECT_TRUE(sem.waitFor(0ms));
  EXPECT_TRUE(sem.waitFor(0ms));
  EXPECT_FALSE(sem.waitFor(0ms));
}

}  // namespace
}  // namespace tavik::os
