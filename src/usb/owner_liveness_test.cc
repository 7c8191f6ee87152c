/*
 * Tests owner tracking against real forked processes, since start times and exit events come from
 * the operating system. Child supplies a process that can be killed and reaped separately, which
 * matters because a zombie still has a start time. The watch tests capture simulated devices for
 * such a process, end it, and then compare the owner records, the watchers and the log. Registry
 * reads go through onQueue, and so never fall in the middle of an exit callback.
 */
#include "usb/owner_liveness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "os/process_info.h"
#include "usb/usb_test_support.h"

namespace tavik::usb {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

// A child process that waits to be killed; killed and reaped when the test is done with it.
class Child {
 public:
  // Both processes run this body after the fork. The child sees 0 and stays in the loop, so it
  // never returns into the test code; the parent goes on with the child's pid.
  Child() : pid_(fork()) {
    if (pid_ == 0) {
      for (;;) pause();
    }
  }
  ~Child() { reap(); }
  pid_t pid() const { return pid_; }
  void kill() const {
    // The guard matters: kill with pid 0 signals the whole process group, and with -1 every
    // process it may reach.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // Kills it, if still alive, and waits for its end.
  void reap() {
    kill();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    // Makes a second call harmless, so a test may reap early and leave the destructor nothing to
    // do.
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

TEST(ProcessStartTime, IsMicrosecondsSinceTheEpochAndZeroWhenUnreadable) {
  EXPECT_EQ(os::processStartTime(0), 0u);
  EXPECT_EQ(os::processStartTime(-1), 0u);
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  uint64_t self = os::processStartTime(os::currentProcessId());
  // This process started a little while ago (the clock-tick rounding allowed for).
  EXPECT_LE(self, static_cast<uint64_t>(now) + 20'000);
  // An hour in microseconds, which also catches a value in the wrong unit or counted from boot.
  EXPECT_GE(self, static_cast<uint64_t>(now) - 3'600'000'000ull);

  Child child;
  uint64_t start = os::processStartTime(child.pid());
  // Equality is allowed, since both processes may have started within one clock tick.
  EXPECT_GE(start, self);
  child.kill();
  // Killed but not reaped: a zombie still reads, and so still looks alive.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(os::processStartTime(child.pid()), start);
  // Saved first, because reap sets the stored pid to -1.
  pid_t pid = child.pid();
  child.reap();
  EXPECT_EQ(os::processStartTime(pid), 0u);
}

TEST(OwnerExited, IsTrueForAGoneProcessAndForAReusedPid) {
  Child child;
  uint64_t start = os::processStartTime(child.pid());
  EXPECT_FALSE(ownerExited({"vm", child.pid(), start}));
  EXPECT_TRUE(ownerExited({"vm", child.pid(), start - 1}));  // another incarnation of the pid
  // The recorded start and the one read are both 0 here, so comparing them alone would call this
  // owner alive.
  EXPECT_TRUE(ownerExited({"vm", 0, 0}));
  pid_t pid = child.pid();
  child.reap();
  EXPECT_TRUE(ownerExited({"vm", pid, start}));
}

class OwnerWatchTest : public UsbTest {
 protected:
  // The number n serves as both product id and location, so it must match a device from
  // attachDevice(n).
  Json captureExact(int n, const std::string& owner, pid_t pid) {
    return call(R"({"op": "captureExact", "vendorId": 9, "productId": )" + std::to_string(n) +
                R"(, "location": )" + std::to_string(n) + R"(, "owner": ")" + owner +
                R"(", "pid": )" + std::to_string(pid) + "}");
  }
  void attachDevice(int n) {
    attach(R"({"vendorId": 9, "productId": )" + std::to_string(n) + R"(, "location": )" +
           std::to_string(n) + R"(, "interfaces": [{}]})");
  }
  // Polls for up to about 5 s, as the exit event arrives at a time the test does not control.
  bool waitForOwners(size_t count) {
    for (int n = 0; n < 1000; ++n) {
      size_t now = 0;
      onQueue([&] { now = registry_.captureOwners.size(); });
      if (now == count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  size_t watchers() {
    size_t n = 0;
    onQueue([&] { n = registry_.ownerWatchers.size(); });
    return n;
  }
};

TEST_F(OwnerWatchTest, AnOwnerWithTwoDevicesExitingReleasesBothWithOneLineEach) {
  attachDevice(1);
  attachDevice(2);
  Child owner;
  ASSERT_EQ(captureExact(1, "vm", owner.pid()), Json({{"ok", true}}));
  ASSERT_EQ(captureExact(2, "vm", owner.pid()), Json({{"ok", true}}));
  // Both records have the same pid and start time, hence one owner key and one watcher.
  EXPECT_EQ(watchers(), 1u);
  // Built while the process is alive, because the start time reads as 0 once it has been reaped.
  std::string ownerKey =
      std::to_string(owner.pid()) + ":" + std::to_string(os::processStartTime(owner.pid()));
  // The capture lines would match "9:" below as well.
  log_.forget();

  owner.kill();
  ASSERT_TRUE(waitForOwners(0));
  drain();
  EXPECT_THAT(
      log_.matching("9:"),
      UnorderedElementsAre("9:1:: owner " + ownerKey + " (pid:start) exited; released",
                           "9:2:: owner " + ownerKey + " (pid:start) exited; released",
                           "9:1: handed off (1 interfaces)", "9:2: handed off (1 interfaces)"));
  // The exit callback removes the watcher in the same run on the queue that empties the owner
  // records.
  EXPECT_EQ(watchers(), 0u);
  onQueue([&] { EXPECT_TRUE(registry_.capturedDevices.empty()); });
}

TEST_F(OwnerWatchTest, TwoOwnerTextsOfOnePidShareOneWatcherUntilTheLastDeviceGoes) {
  attachDevice(1);
  attachDevice(2);
  attachDevice(3);
  Child owner;
  ASSERT_EQ(captureExact(1, "vm-a", owner.pid()), Json({{"ok", true}}));
  ASSERT_EQ(captureExact(2, "vm-b", owner.pid()), Json({{"ok", true}}));
  ASSERT_EQ(captureExact(3, "vm-b", owner.pid()), Json({{"ok", true}}));
  // The owner key is made of pid and start time only, so "vm-a" and "vm-b" share it.
  EXPECT_EQ(watchers(), 1u);
  EXPECT_EQ(call(R"({"op": "releaseExact", "vendorId": 9, "productId": 1, "owner": "vm-a"})"),
            Json({{"ok", true}}));
  EXPECT_EQ(call(R"({"op": "handoffExact", "vendorId": 9, "productId": 2, "owner": "vm-b"})"),
            Json({{"ok", true}}));
  // Device 3 is still owned under the key, and that alone keeps the watcher.
  EXPECT_EQ(watchers(), 1u);

  owner.kill();
  ASSERT_TRUE(waitForOwners(0));
  EXPECT_EQ(watchers(), 0u);
  // After the exit has been handled, the key is free: the owner text no longer matches.
  EXPECT_EQ(call(R"({"op": "releaseExact", "vendorId": 9, "productId": 2, "owner": "vm-b"})"),
            errorReply("capture owner mismatch"));
}

TEST_F(OwnerWatchTest, ADeadOwnerNotYetHandledIsReleasedBeforeANewExactCapture) {
  attachDevice(1);
  Child owner;
  ASSERT_EQ(captureExact(1, "vm", owner.pid()), Json({{"ok", true}}));
  // Hold the queue so the exit event cannot run before the requests below.
  onQueue([&] {
    owner.kill();
    // Reaped here, not just killed: a zombie would still pass for a live owner when the request
    // checks it.
    owner.reap();
    Json request = *parseJson(R"({"op": "release", "vendorId": 9, "productId": 1})");
    EXPECT_EQ(usb_->handle(request), Json({{"ok", true}}));
    EXPECT_TRUE(registry_.captureOwners.empty());
  });
  // The request itself dropped the last record, so the watcher went without its exit event being
  // needed.
  EXPECT_EQ(watchers(), 0u);
  // The owner line comes only from handleOwnerExit, and a plain release of the device does not go
  // through it.
  EXPECT_EQ(log_.matching("9:1:: owner"), std::vector<std::string>{});

  // The same through "captureExact": the old capture is released with its log line first.
  Child second;
  ASSERT_EQ(captureExact(1, "vm", second.pid()), Json({{"ok", true}}));
  // The new owner must be alive, or watchOwner would release the new capture at once and log a
  // second line.
  Child third;
  onQueue([&] {
    second.kill();
    second.reap();
    Json request = *parseJson(R"({"op": "captureExact", "vendorId": 9, "productId": 1,
        "location": 1, "owner": "vm", "pid": )" +
                              std::to_string(third.pid()) + "}");
    EXPECT_EQ(usb_->handle(request), Json({{"ok", true}}));
  });
  // Exactly one line: the old capture was released once, and a late exit event of the second
  // process would find no record under its key.
  EXPECT_EQ(log_.matching("9:1:: owner").size(), 1u);
}

}  // namespace
}  // namespace tavik::usb
