/*
 * Runs the handoff watch on real timers against a simulated host, with a shortened tick limit.
 * Requests go in as JSON, and the effects are read from the log, the registry, the simulated
 * device tree and the count of references still out. The registry belongs to the service queue, so
 * the tests look at it from there.
 */
#include "usb/release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "usb/usb_test_support.h"

namespace tavik::usb {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class HandoffWatchTest : public UsbTest {
 protected:
  HandoffWatchTest() {
    timings_.handoffTicks = 25;  // half a second of 20 ms ticks
    makeRequests();
  }
  // Runs the predicate on the service queue up to 1000 times with 5 ms between tries, so it gives
  // up after at least 5 s. Because the predicate runs on the queue, a tick that has ended the
  // watch has also finished its handoff and logged it by the time the predicate sees the change.
  template <typename Pred>
  bool waitUntil(Pred pred) {
    for (int n = 0; n < 1000; ++n) {
      bool done = false;
      onQueue([&] { done = pred(); });
      if (done) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool watching() { return registry_.handoffTimers.contains("1:2:"); }
};

TEST_F(HandoffWatchTest, TheEngineOpeningTheDeviceEndsTheHold) {
  auto location = attach(R"({"vendorId": 1, "productId": 2, "interfaces": [{}, {}]})");
  EXPECT_EQ(call(R"({"op": "capture", "vendorId": 1, "productId": 2, "pid": 4242})"),
            Json({{"ok", true}}));
  onQueue([&] { EXPECT_TRUE(watching()); });
  // About three ticks pass with the device unopened, well inside the 500 ms limit, so the watch is
  // seen to keep polling before it succeeds.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(sim_.openUserClient(location, 4242, "engine"), "");
  ASSERT_TRUE(waitUntil([&] { return !watching(); }));
  // The reference is dropped in the timer's cancel handler, which may run after the timer has left
  // the registry.
  drain();
  EXPECT_THAT(log_.messages(),
              ElementsAre("1:2: captured; in effect after 0.00 s, interfaces held",
                          "1:2:: pid 4242 has the device open", "1:2: handed off (2 interfaces)"));
  // The watch let go of its reference to the device when its timer was cancelled.
  EXPECT_EQ(sim_.outstandingReferences(), 0);
  onQueue([&] { EXPECT_TRUE(registry_.capturedDevices.contains("1:2:")); });
}

// A client is on the device from the start, but its pid is 5151 and the watch looks for 4242, so
// it must not end the hold.
TEST_F(HandoffWatchTest, AnEngineThatNeverOpensTheDeviceGetsItAfterTheLastTick) {
  attach(R"({"vendorId": 1, "productId": 2, "interfaces": [{}],
             "userClients": [{"pid": 5151, "name": "someone else"}]})");
  EXPECT_EQ(call(R"({"op": "capture", "vendorId": 1, "productId": 2, "pid": 4242})"),
            Json({{"ok", true}}));
  ASSERT_TRUE(waitUntil([&] { return !watching(); }));
  EXPECT_THAT(log_.messages(), ElementsAre("1:2: captured; in effect after 0.00 s, interfaces held",
                                           "1:2:: pid 4242 did not open the device in 10 s",
                                           "1:2: handed off (1 interfaces)"));
}

// The watch counts the ticks it was given: ticks missed while the service queue was busy come
// as one, so a long request does not use up the engine's time.
TEST_F(HandoffWatchTest, TicksMissedWhileTheQueueIsBusyCountOnce) {
  attach(R"({"vendorId": 1, "productId": 2, "interfaces": [{}]})");
  EXPECT_EQ(call(R"({"op": "capture", "vendorId": 1, "productId": 2, "pid": 4242})"),
            Json({{"ok", true}}));
  onQueue([] { std::this_thread::sleep_for(400ms); });  // 20 of the 25 ticks are missed
  // By now 500 ms have gone by, which is 25 intervals. Counted one by one they would have ended
  // the watch; with the missed ones merged, only about six ticks have been counted.
  std::this_thread::sleep_for(100ms);
  onQueue([&] { EXPECT_TRUE(watching()) << "missed ticks were counted one by one"; });
  ASSERT_TRUE(waitUntil([&] { return !watching(); }));
  EXPECT_EQ(log_.messages().back(), "1:2: handed off (1 interfaces)");
  EXPECT_THAT(log_.matching("1:2:: pid 4242 did not open"), ::testing::SizeIs(1));
}

TEST_F(HandoffWatchTest, ANewWatchReplacesTheOldOneAndAHandoffByOtherMeansEndsIt) {
  auto location = attach(R"({"vendorId": 1, "productId": 2, "interfaces": [{}]})");
  EXPECT_EQ(call(R"({"op": "capture", "vendorId": 1, "productId": 2, "pid": 4242})"),
            Json({{"ok", true}}));
  // Pid 777 never opens the device, so only the missing interfaces can end this watch before its
  // last tick.
  onQueue([&] {
    std::unique_ptr<host::Iterator> it;
    sim_.getMatchingServices(host::serviceMatching(host::kDeviceClass), &it);
    startHandoffWatch(context(), "1:2:", it->next(), 777);
  });
  drain();
  EXPECT_EQ(sim_.outstandingReferences(), 1);  // only the new watch's
  // Held interfaces gone without the watch's help: the next tick ends the watch silently.
  onQueue([&] { registry_.heldInterfaces.erase("1:2:"); });
  ASSERT_TRUE(waitUntil([&] { return !watching(); }));
  drain();
  EXPECT_EQ(sim_.outstandingReferences(), 0);
  EXPECT_THAT(log_.matching("1:2:: pid"), IsEmpty());
  // Losing the held interfaces does not release the device: its capture handle is still there.
  EXPECT_EQ(deviceTree(location)["captureHandle"], true);
}

TEST_F(HandoffWatchTest, ReleaseGivesBackAHeldCaptureAndStopsStanding) {
  auto location = attach(R"({"vendorId": 1, "productId": 2, "interfaces": [{}, {}, {}]})");
  EXPECT_EQ(call(R"({"op": "capture", "vendorId": 1, "productId": 2, "pid": 4242})"),
            Json({{"ok", true}}));
  // No owner was recorded by the plain capture, so a plain release is allowed while the watch is
  // still running.
  EXPECT_EQ(call(R"({"op": "release", "vendorId": 1, "productId": 2})"), Json({{"ok", true}}));
  EXPECT_EQ(log_.messages().back(), "1:2: handed off (3 interfaces)");
  auto tree = deviceTree(location);
  EXPECT_EQ(tree["captureHandle"], false);
  EXPECT_EQ(tree["lastDestroyOption"], 0);
  EXPECT_EQ(tree["interfaces"][0]["drivers"], Json::array({"host-driver"}));
  onQueue([&] {
    EXPECT_TRUE(registry_.capturedDevices.empty());
    EXPECT_TRUE(registry_.heldInterfaces.empty());
    EXPECT_TRUE(registry_.handoffTimers.empty());
    EXPECT_TRUE(registry_.standingCaptureRequests.empty());
    EXPECT_TRUE(registry_.arrivalNotifications.empty());
  });
  // Plugged in anew, it is left alone.
  sim_.detach(location);
  auto again = attach(R"({"vendorId": 1, "productId": 2, "interfaces": [{}]})");
  drain();
  // Without a standing request or an arrival notification, nothing tries to open the device that
  // came back.
  EXPECT_EQ(deviceTree(again)["opens"], 0);
  // A release of a key that nothing holds says nothing.
  auto count = log_.messages().size();
  EXPECT_EQ(call(R"({"op": "release", "vendorId": 1, "productId": 2})"), Json({{"ok", true}}));
  EXPECT_EQ(log_.messages().size(), count);
}

}  // namespace
}  // namespace tavik::usb
