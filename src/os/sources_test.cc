#include "os/sources.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/semaphore.h"

namespace tavik::os {
namespace {

using namespace std::chrono_literals;

TEST(TimerSource, FiresRepeatedlyOnItsQueueUntilCancelledThenRunsTheCancelHandlerLast) {
  SerialQueue queue("test.timer");
  std::atomic<int> ticks{0};
  std::atomic<bool> offQueue{false};
  std::atomic<int> ticksAfterCancel{0};
  std::atomic<bool> cancelled{false};
  Semaphore cancelDone;
  TimerSource timer(
      queue, 5ms, 1ms,
      [&] {
        if (!queue.isCurrent()) offQueue = true;
        if (cancelled) ticksAfterCancel++;
        ticks++;
      },
      [&] { cancelDone.signal(); });
  timer.resume();
  while (ticks.load() < 5) std::this_thread::sleep_for(1ms);
  queue.sync([&] {
    timer.cancel();
    cancelled = true;
  });
  ASSERT_TRUE(cancelDone.waitFor(5s));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticksAfterCancel.load(), 0);
  EXPECT_FALSE(offQueue.load());
}

TEST(TimerSource, DeliversNothingUntilResumedNorWhileSuspended) {
  SerialQueue queue("test.timer-suspend");
  std::atomic<int> ticks{0};
  TimerSource timer(queue, 5ms, 0ms, [&] { ticks++; });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), 0);
  timer.resume();
  while (ticks.load() < 2) std::this_thread::sleep_for(1ms);
  queue.sync([&] { timer.suspend(); });
  int atSuspend = ticks.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), atSuspend);
  timer.resume();
  while (ticks.load() < atSuspend + 2) std::this_thread::sleep_for(1ms);
}

// Ticks missed while the queue was busy come as one, and the timer keeps its beat afterwards.
TEST(TimerSource, TicksMissedWhileTheQueueWasBusyComeAsOne) {
  SerialQueue queue("test.timer-coalesce");
  std::vector<std::chrono::steady_clock::time_point> ticks;  // on the queue
  TimerSource timer(queue, 10ms, 0ms, [&] { ticks.push_back(std::chrono::steady_clock::now()); });
  timer.resume();
  std::this_thread::sleep_for(35ms);
  std::chrono::steady_clock::time_point unblocked;
  queue.sync([&] {
    std::this_thread::sleep_for(500ms);  // some 50 ticks are missed meanwhile
    unblocked = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(30ms);
  queue.sync([&] {
    timer.suspend();
    int soon = 0;
    for (auto t : ticks) soon += t >= unblocked && t < unblocked + 30ms;
    // One for the missed ticks, then at most one per 10 ms; a replay would bring some 50 at once.
    EXPECT_GE(soon, 1);
    EXPECT_LE(soon, 5);
  });
}

// A source that cannot watch its descriptor says so and never fires; nothing throws.
TEST(Sources, ASourceOnADescriptorThatCannotBeWatchedIsInvalid) {
  SerialQueue queue("test.invalid");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);  // two numbers that name nothing now
  std::atomic<int> fired{0};
  ReadSource closed(queue, fds[0], [&] { fired++; });
  WriteSource negative(queue, -1, [&] { fired++; });
  EXPECT_FALSE(closed.valid());
  EXPECT_FALSE(negative.valid());
  closed.resume();
  negative.resume();
  queue.sync([] {});
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired.load(), 0);
}

// A read and a write source on one socket each get their own events.
TEST(Sources, AReadAndAWriteSourceMayWatchOneDescriptor) {
  SerialQueue queue("test.both-ways");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  Semaphore readable, writable;
  ReadSource reader(queue, fds[0], [&] {
    char c;
    while (read(fds[0], &c, 1) == 1) {
    }
    readable.signal();
  });
  WriteSource writer(queue, fds[0], [&] { writable.signal(); });
  ASSERT_TRUE(reader.valid());
  ASSERT_TRUE(writer.valid());
  reader.resume();
  writer.resume();
  EXPECT_TRUE(writable.waitFor(5s));
  queue.sync([&] { writer.suspend(); });
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_TRUE(readable.waitFor(5s));
  queue.sync([&] {
    reader.cancel();
    writer.cancel();
  });
  close(fds[0]);
  close(fds[1]);
}

TEST(ProcessExitSource, FiresOnceWhenTheProcessExits) {
  SerialQueue queue("test.proc");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  Semaphore fired;
  std::atomic<int> count{0};
  ProcessExitSource source(queue, child, [&] {
    count++;
    fired.signal();
  });
  ASSERT_TRUE(source.valid());
  source.resume();
  EXPECT_FALSE(fired.waitFor(50ms));
  kill(child, SIGKILL);
  EXPECT_TRUE(fired.waitFor(5s));
  waitpid(child, nullptr, 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count.load(), 1);
}

TEST(ProcessExitSource, FiresForAProcessThatExitedBeforeResume) {
  SerialQueue queue("test.proc-early");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  Semaphore fired;
  ProcessExitSource source(queue, child, [&] { fired.signal(); });
  ASSERT_TRUE(source.valid());
  std::this_thread::sleep_for(30ms);  // the child is a zombie by now
  source.resume();
  EXPECT_TRUE(fired.waitFor(5s));
  waitpid(child, nullptr, 0);
}

TEST(ProcessExitSource, IsInvalidForANonexistentProcess) {
  SerialQueue queue("test.proc-none");
  ProcessExitSource none(queue, 0, [] {});
  EXPECT_FALSE(none.valid());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  ProcessExitSource reaped(queue, child, [] {});
  EXPECT_FALSE(reaped.valid());
}

TEST(WriteSource, FiresWhileWritableAndWaitsWhenTheBufferIsFull) {
  SerialQueue queue("test.write");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  std::atomic<int> fires{0};
  std::atomic<bool> full{false};
  Semaphore firedAgain;
  Semaphore cancelDone;
  auto source = std::make_unique<WriteSource>(
      queue, fds[0],
      [&] {
        if (!full) {
          char block[4096] = {};
          while (write(fds[0], block, sizeof block) > 0) {
          }
          full = true;
        } else {
          firedAgain.signal();
        }
        fires++;
      },
      [&] { cancelDone.signal(); });
  ASSERT_TRUE(source->valid());
  source->resume();
  while (!full) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(firedAgain.waitFor(50ms)) << "fired while the socket could take nothing";
  char sink[1 << 16];
  while (read(fds[1], sink, sizeof sink) > 0) {
  }
  EXPECT_TRUE(firedAgain.waitFor(5s));
  queue.sync([&] { source->suspend(); });
  int atSuspend = fires.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fires.load(), atSuspend);
  source->cancel();
  EXPECT_TRUE(cancelDone.waitFor(5s));
  // The caller's descriptor is still open and usable after the cancel.
  EXPECT_EQ(write(fds[0], "x", 1), 1);
  source.reset();
  close(fds[0]);
  close(fds[1]);
}

TEST(ReadSource, FiresWhileDataWaitsEvenWhenItCameBeforeTheResume) {
  SerialQueue queue("test.read");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
  // Two datagrams before the resume: an edge-triggered wait alone would never see them.
  ASSERT_EQ(write(fds[1], "a", 1), 1);
  ASSERT_EQ(write(fds[1], "b", 1), 1);
  std::string got;
  Semaphore each;
  Semaphore cancelDone;
  auto source = std::make_unique<ReadSource>(
      queue, fds[0],
      [&] {
        // Takes one datagram per event, so the second needs a second event.
        char c;
        if (read(fds[0], &c, 1) == 1) got.push_back(c);
        each.signal();
      },
      [&] { cancelDone.signal(); });
  ASSERT_TRUE(source->valid());
  std::this_thread::sleep_for(20ms);
  queue.sync([&] { EXPECT_TRUE(got.empty()); });
  source->resume();
  ASSERT_TRUE(each.waitFor(5s));
  ASSERT_TRUE(each.waitFor(5s));
  queue.sync([&] { EXPECT_EQ(got, "ab"); });
  // Nothing waits now: no more events until new data comes.
  EXPECT_FALSE(each.waitFor(50ms));
  ASSERT_EQ(write(fds[1], "c", 1), 1);
  ASSERT_TRUE(each.waitFor(5s));
  queue.sync([&] {
    EXPECT_EQ(got, "abc");
    source->cancel();
  });
  EXPECT_TRUE(cancelDone.waitFor(5s));
  // After the cancel nothing fires, whatever arrives.
  ASSERT_EQ(write(fds[1], "d", 1), 1);
  EXPECT_FALSE(each.waitFor(50ms));
  source.reset();
  close(fds[0]);
  close(fds[1]);
}

// A handler that cancels and destroys its own source keeps running with what it captured; the
// cancel handler runs after it returns.
TEST(Sources, AHandlerThatEndsItsOwnSourceRunsToItsEnd) {
  SerialQueue queue("test.self-cancel");
  Semaphore done;
  std::vector<std::string> order;
  std::shared_ptr<TimerSource> timer;
  auto label = std::make_shared<std::string>("tick of a timer that is gone");
  queue.sync([&] {
    timer = std::make_shared<TimerSource>(
        queue, 1ms, 0ms,
        [&, label] {
          timer.reset();  // cancels and destroys the source from inside its handler
          order.push_back(*label);
        },
        [&] {
          order.push_back("cancelled");
          done.signal();
        });
    timer->resume();
  });
  label.reset();
  ASSERT_TRUE(done.waitFor(5s));
  queue.sync([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"tick of a timer that is gone", "cancelled"}));
}

// The same for a readiness source, whose handler may also fire again while a cancel from inside
// it is still on its way: it runs once and is dropped only after it has returned.
TEST(Sources, AWriteSourceThatEndsItselfInItsHandlerRunsItToItsEndOnce) {
  SerialQueue queue("test.self-cancel-write");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  Semaphore done;
  std::vector<std::string> order;
  std::unique_ptr<WriteSource> source;
  auto label = std::make_shared<std::string>("write event of a source that is gone");
  queue.sync([&] {
    source = std::make_unique<WriteSource>(
        queue, fds[0],
        [&, label] {
          source.reset();
          order.push_back(*label);
        },
        [&] {
          order.push_back("cancelled");
          done.signal();
        });
    source->resume();
  });
  label.reset();
  ASSERT_TRUE(done.waitFor(5s));
  std::this_thread::sleep_for(20ms);
  queue.sync([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"write event of a source that is gone", "cancelled"}));
  close(fds[0]);
  close(fds[1]);
}

// ---- Queues that take their events in place

// A datagram socket pair whose first end a source reads; both ends closed at the end.
struct DatagramPair {
  int fds[2] = {-1, -1};
  DatagramPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0); }
  ~DatagramPair() {
    close(fds[0]);
    close(fds[1]);
  }
  int reader() const { return fds[0]; }
  void send() const { EXPECT_EQ(write(fds[1], "x", 1), 1); }
  bool take() const {
    char c;
    return read(fds[0], &c, 1) == 1;
  }
};

std::string threadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    n += comm == name ? 1 : 0;
  }
  return n;
}

TEST(InPlaceQueue, AnEventForAnIdleQueueRunsOnTheThreadThatSawItOnlyWhereTheQueueAsks) {
  struct Case {
    SerialQueue::EventDelivery delivery;
    const char* thread;
  };
  for (const Case& c : {Case{SerialQueue::EventDelivery::kInPlace, "tavik.reactor"},
                        Case{SerialQueue::EventDelivery::kPool, "tavik.worker"}}) {
    SerialQueue queue("test.in-place", c.delivery);
    DatagramPair pair;
    std::string ranOn;
    bool onQueue = false;
    Semaphore fired;
    ReadSource source(queue, pair.reader(), [&] {
      pair.take();
      ranOn = threadName();
      onQueue = queue.isCurrent();
      fired.signal();
    });
    source.resume();
    queue.sync([] {});  // the resume has run: the queue is idle when the event comes
    pair.send();
    ASSERT_TRUE(fired.waitFor(5s));
    queue.sync([&] {
      EXPECT_EQ(ranOn, c.thread);
      EXPECT_TRUE(onQueue);
    });
    queue.sync([&] { source.cancel(); });  // the descriptors may close now
  }
}

TEST(InPlaceQueue, AnEventForABusyQueueWaitsForTheItemsBeforeIt) {
  SerialQueue queue("test.in-place-busy", SerialQueue::EventDelivery::kInPlace);
  DatagramPair pair;
  std::vector<std::string> order;  // only on the queue
  std::atomic<bool> itemRunning{false};
  bool overlapped = false;
  Semaphore itemStarted, gate, fired;
  ReadSource source(queue, pair.reader(), [&] {
    pair.take();
    overlapped = overlapped || itemRunning;
    order.push_back("event");
    fired.signal();
  });
  source.resume();
  queue.async([&] {
    itemRunning = true;
    itemStarted.signal();
    gate.wait();
    order.push_back("item");
    itemRunning = false;
  });
  ASSERT_TRUE(itemStarted.waitFor(5s));
  pair.send();
  EXPECT_FALSE(fired.waitFor(50ms));  // the queue is busy: the event waits its turn
  gate.signal();
  ASSERT_TRUE(fired.waitFor(5s));
  queue.sync([&] {
    EXPECT_EQ(order, (std::vector<std::string>{"item", "event"}));
    EXPECT_FALSE(overlapped);
    source.cancel();
  });
}

// An event item that waits, run in place, must not hold up the events and timers the wait
// depends on; the thread that waited ends with its item, so waits leave no threads behind.
TEST(InPlaceQueue, AnEventItemThatWaitsLeavesOtherEventsAndTimersGoing) {
  SerialQueue waiting("test.in-place-waits", SerialQueue::EventDelivery::kInPlace);
  SerialQueue other("test.in-place-other", SerialQueue::EventDelivery::kInPlace);
  DatagramPair waiter, peer;
  std::atomic<int> waitsDone{0}, waitsTimedOut{0};
  Semaphore peerFired, timerFired;
  ReadSource peerSource(other, peer.reader(), [&] {
    peer.take();
    peerFired.signal();
  });
  peerSource.resume();
  ReadSource waitingSource(waiting, waiter.reader(), [&] {
    waiter.take();
    // Needs both a timer and another descriptor event while it waits.
    other.after(5ms, [&] { timerFired.signal(); });
    peer.send();
    bool ok = timerFired.waitFor(5s) && peerFired.waitFor(5s);
    (ok ? waitsDone : waitsTimedOut)++;
  });
  waitingSource.resume();
  constexpr int kWaits = 10;
  for (int i = 0; i < kWaits; ++i) {
    waiter.send();
    for (auto start = std::chrono::steady_clock::now();
         waitsDone + waitsTimedOut <= i && std::chrono::steady_clock::now() - start < 20s;) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(waitsDone.load(), kWaits);
  EXPECT_EQ(waitsTimedOut.load(), 0);
  waiting.sync([] {});
  // Each thread that handed the loop on ends once its item has returned.
  for (auto start = std::chrono::steady_clock::now();
       threadsNamed("tavik.reactor") != 1 && std::chrono::steady_clock::now() - start < 5s;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(threadsNamed("tavik.reactor"), 1);
  waiting.sync([&] { waitingSource.cancel(); });
  other.sync([&] { peerSource.cancel(); });
}

// The CPU time, in nanoseconds, of the process's threads of that name, for a loop that would
// spin: their run time from the scheduler's own count.
uint64_t cpuOfThreadsNamed(const std::string& name) {
  uint64_t ns = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    uint64_t run = 0;
    if (comm == name) std::ifstream(task.path() / "schedstat") >> run;
    ns += run;
  }
  return ns;
}

// Readiness events are level-triggered: the reactor must not report data that nobody is to take
// again and again. 300 ms of a loop that spins would cost about that much of a core.
constexpr auto kQuietTime = 300ms;
constexpr uint64_t kQuietCpuNs = 30'000'000;

TEST(InPlaceQueue, ASourceSuspendedInItsHandlerWithDataWaitingIsNotReportedAgain) {
  for (auto delivery : {SerialQueue::EventDelivery::kInPlace, SerialQueue::EventDelivery::kPool}) {
    SerialQueue queue("test.suspended-waiting", delivery);
    DatagramPair pair;
    std::atomic<int> fired{0};
    std::unique_ptr<ReadSource> source;
    queue.sync([&] {
      // Takes nothing: the datagram stays for the resume.
      source = std::make_unique<ReadSource>(queue, pair.reader(), [&] {
        fired++;
        source->suspend();
      });
      source->resume();
    });
    pair.send();
    for (auto start = std::chrono::steady_clock::now();
         fired == 0 && std::chrono::steady_clock::now() - start < 5s;) {
      std::this_thread::sleep_for(1ms);
    }
    uint64_t before = cpuOfThreadsNamed("tavik.reactor");
    std::this_thread::sleep_for(kQuietTime);
    EXPECT_LT(cpuOfThreadsNamed("tavik.reactor") - before, kQuietCpuNs);
    EXPECT_EQ(fired.load(), 1);
    // Resumed, the datagram that waits is an event again.
    queue.sync([&] { source->resume(); });
    for (auto start = std::chrono::steady_clock::now();
         fired < 2 && std::chrono::steady_clock::now() - start < 5s;) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(fired.load(), 2);
    queue.sync([&] { source.reset(); });
  }
}

// An event that finds its queue busy is posted, and the reactor waits for nothing more from that
// source until the event has run: one event in flight, however long the queue stays busy.
TEST(InPlaceQueue, AnEventPostedToABusyQueueIsNotReportedAgainWhileItWaits) {
  SerialQueue queue("test.busy-waiting", SerialQueue::EventDelivery::kInPlace);
  DatagramPair pair;
  std::atomic<int> fired{0};
  Semaphore itemStarted, gate, handled;
  ReadSource source(queue, pair.reader(), [&] {
    while (pair.take()) {
    }
    fired++;
    handled.signal();
  });
  source.resume();
  queue.async([&] {
    itemStarted.signal();
    gate.wait();
  });
  ASSERT_TRUE(itemStarted.waitFor(5s));
  pair.send();
  std::this_thread::sleep_for(20ms);  // the event is seen and posted
  uint64_t before = cpuOfThreadsNamed("tavik.reactor");
  std::this_thread::sleep_for(kQuietTime);
  EXPECT_LT(cpuOfThreadsNamed("tavik.reactor") - before, kQuietCpuNs);
  gate.signal();
  ASSERT_TRUE(handled.waitFor(5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired.load(), 1);
  // The source is armed again once its event has run.
  pair.send();
  ASSERT_TRUE(handled.waitFor(5s));
  queue.sync([&] { source.cancel(); });
}

// A datagram that comes while the handler runs, after it has read, is the next event: the
// readiness is checked again before the reactor waits.
TEST(InPlaceQueue, DataThatComesWhileTheHandlerRunsIsTheNextEvent) {
  for (auto delivery : {SerialQueue::EventDelivery::kInPlace, SerialQueue::EventDelivery::kPool}) {
    SerialQueue queue("test.comes-meanwhile", delivery);
    DatagramPair pair;
    std::atomic<int> taken{0};
    Semaphore second;
    ReadSource source(queue, pair.reader(), [&] {
      while (pair.take()) taken++;
      if (taken == 1) pair.send();  // after the read, before the handler returns
      if (taken == 2) second.signal();
    });
    source.resume();
    pair.send();
    EXPECT_TRUE(second.waitFor(5s));
    queue.sync([&] { source.cancel(); });
  }
}

}  // namespace
}  // namespace tavik::os
