/*
 * Captures simulated devices by request and compares three views of the result: the registry, the
 * simulated device tree with its counters, and the log. The registry is read through onQueue,
 * because the service queue is where the hold code changes it. Most cases use vendor 1 and product
 * 2, so their entry is under the key "1:2:". HoldLimitTest shortens the hold limit and waits in
 * real time for the timer.
 */
#include "usb/interface_hold.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/semaphore.h"
#include "usb/usb_test_support.h"

namespace tavik::usb {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class InterfaceHoldTest : public UsbTest {
 protected:
  // Remembers the location, so interfaceTree and the simulator calls refer to the device captured
  // last. The device must have vendor 1 and product 2 to match the request.
  Json capture(const std::string& device) {
    location_ = attach(device);
    return call(R"({"op": "capture", "vendorId": 1, "productId": 2})");
  }
  Json interfaceTree(int k) { return deviceTree(location_)["interfaces"][k]; }
  // Gives 0 both for a missing entry and for an empty list; tests that must tell them apart ask
  // the registry with contains.
  size_t heldCount() {
    size_t n = 0;
    onQueue([&] {
      auto it = registry_.heldInterfaces.find("1:2:");
      n = it == registry_.heldInterfaces.end() ? 0 : it->second.handles.size();
    });
    return n;
  }
  uint32_t location_ = 0;
};

TEST_F(InterfaceHoldTest, EveryInterfaceIsHeldAndOnlyStillImageOnesAreAsked) {
  ASSERT_EQ(capture(R"({"vendorId": 1, "productId": 2,
                        "interfaces": [{"class": 3}, {"class": 8}, {"class": 255}]})"),
            Json({{"ok", true}}));
  EXPECT_EQ(heldCount(), 3u);
  // Classes 3, 8 and 255 fail the still-image test, so each interface is opened once and gets no
  // status request.
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(interfaceTree(k)["interfaceHandles"], 1);
    EXPECT_EQ(interfaceTree(k)["deviceRequests"], 0);
  }
  EXPECT_THAT(log_.messages(),
              ElementsAre("1:2: captured; in effect after 0.00 s, interfaces held"));
}

TEST_F(InterfaceHoldTest, AnInterfaceThatCannotBeOpenedIsLoggedAndTheOthersAreHeld) {
  capture(R"({"vendorId": 1, "productId": 2,
              "interfaces": [{}, {"openError": "interface busy"}, {}]})");
  EXPECT_EQ(heldCount(), 2u);
  // The key itself ends in a colon, so the hold code's "key: text" lines begin with two.
  EXPECT_EQ(log_.messages().front(), "1:2:: could not hold an interface: interface busy");

  // No interface held at all: nothing recorded, and the capture still succeeds.
  onQueue([&] { registry_ = CaptureRegistry(); });
  auto second = attach(R"({"vendorId": 3, "productId": 4, "interfaces": [{"openError": "no"}]})");
  EXPECT_EQ(call(R"({"op": "capture", "vendorId": 3, "productId": 4})"), Json({{"ok", true}}));
  EXPECT_EQ(log_.messages().back(), "3:4: captured; in effect after 0.00 s");
  onQueue([&] { EXPECT_FALSE(registry_.heldInterfaces.contains("3:4:")); });
  EXPECT_EQ(deviceTree(second)["captureHandle"], true);
}

// A still-image interface, with its responder and bulk endpoints given.
std::string camera(const std::string& responder, const std::string& endpoints) {
  // Both arguments are pasted in as they are, so they must be valid JSON values themselves.
  return R"({"vendorId": 1, "productId": 2, "interfaces": [{"number": 0, "class": 6,
             "subclass": 1, "protocol": 1, "responder": )" +
         responder + R"(, "endpoints": )" + endpoints + "}]}";
}

// The logged times follow from 0.30 s for each unanswered request and 0.20 s for each pause. The
// responder silent for 1.0 s misses two requests by 0.60 s, is asked again at 0.80 s, misses that
// one by 1.10 s, and answers after the next pause, at 1.30 s.
TEST_F(InterfaceHoldTest, StillImageResponderOutcomes) {
  // Short answers cost no time, so 25 pauses of 0.20 s end at exactly 5.00 s. Full silence adds
  // rounds of 0.50 s to the first 0.60 s; the ninth starts at 4.60 s, still within the limit, and
  // ends at 5.10 s.
  struct Case {
    const char* responder;
    const char* endpoints;
    std::vector<std::string> logged;  // the still-image lines
  } cases[] = {
      {R"({"mode": "answer", "status": 8193})",
       "[]",
       {"1:2:: still-image interface 0: status 0x2001 after 0.00 s"}},
      {R"({"mode": "silentUntilDrained", "status": 8193})",
       R"([{"address": 129, "data": 100000}, {"address": 2}, {"address": 131, "type": "interrupt"}])",
       {"1:2:: still-image responder silent; drained 100000 bytes; status now 0x2001 (0.30 s)",
        "1:2:: still-image interface 0: status 0x2001 after 0.30 s"}},
      {R"({"mode": "silentFor", "silentSeconds": 1.0, "status": 8217})",
       "[]",
       {"1:2:: still-image responder silent; drained 0 bytes; status now 0x0000 (0.60 s)",
        "1:2:: still-image interface 0: status 0x2019 after 1.30 s"}},
      {R"({"mode": "short"})",
       "[]",
       {"1:2:: still-image responder silent; drained 0 bytes; status now 0x0000 (0.00 s)",
        "1:2:: still-image interface 0: status 0x0000 after 5.00 s"}},
      {R"({"mode": "silent"})",
       R"([{"address": 129, "pipe": false}])",
       {"1:2:: still-image responder silent; drained 0 bytes; status now 0x0000 (0.60 s)",
        "1:2:: still-image interface 0: status 0x0000 after 5.10 s"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(capture(camera(c.responder, c.endpoints)), Json({{"ok", true}})) << c.responder;
    // The prefix leaves out other lines for the key, such as the one for the endpoint without a
    // pipe in the last case.
    auto lines = log_.matching("1:2:: still-image");
    EXPECT_EQ(lines, c.logged) << c.responder;
    EXPECT_EQ(heldCount(), 1u) << c.responder;
    // Every case uses the same ids, so the capture, the device and the log lines must all go
    // before the next one starts.
    call(R"({"op": "release", "vendorId": 1, "productId": 2})");
    sim_.detach(location_);
    log_.forget();
  }
}

// The first endpoint always fills the buffer, so only the read count can end its loop; the second
// shows that the drain then moves on.
TEST_F(InterfaceHoldTest, AnEndlessBulkEndpointIsReadSixtyFourTimesThenTheNextOne) {
  capture(camera(R"({"mode": "silentUntilDrained"})",
                 R"([{"address": 129, "data": "endless"}, {"address": 130, "data": 10},
                     {"address": 3}])"));
  auto endpoints = interfaceTree(0)["endpoints"];
  EXPECT_EQ(endpoints[0]["reads"], 64);
  // 64 reads of 65536 bytes. With the 10 bytes of the second endpoint this makes the 4194314 in
  // the log.
  EXPECT_EQ(endpoints[0]["bytesRead"], 4194304);
  // Ten bytes are a short read, so no second one follows.
  EXPECT_EQ(endpoints[1]["reads"], 1);
  EXPECT_EQ(endpoints[2]["reads"], 0);  // OUT: not read, its stall cleared
  for (int k = 0; k < 3; ++k) EXPECT_EQ(endpoints[k]["clearStalls"], 1) << k;
  EXPECT_THAT(log_.matching("1:2:: still-image responder silent"),
              ElementsAre(HasSubstr("drained 4194314 bytes; status now 0x2001")));
}

TEST_F(InterfaceHoldTest, AnInterfaceThatTerminatesLeavesTheListAndTheHandoffCountsTheRest) {
  capture(R"({"vendorId": 1, "productId": 2, "interfaces": [{}, {}, {}]})");
  EXPECT_EQ(sim_.terminateInterface(location_, 1), "");
  // The termination message is handled on the service queue, so the list is counted only after
  // that work is done.
  drain();
  EXPECT_EQ(heldCount(), 2u);
  EXPECT_EQ(call(R"({"op": "handoff", "vendorId": 1, "productId": 2})"), Json({{"ok", true}}));
  EXPECT_EQ(log_.messages().back(), "1:2: handed off (2 interfaces)");
  EXPECT_EQ(interfaceTree(0)["interfaceHandles"], 0);
  // A handoff ends the hold but not the capture: the held entry goes and the captured device
  // stays.
  onQueue([&] {
    EXPECT_FALSE(registry_.heldInterfaces.contains("1:2:"));
    EXPECT_TRUE(registry_.capturedDevices.contains("1:2:"));
  });
  // A second handoff finds nothing to do and says nothing.
  auto count = log_.messages().size();
  EXPECT_EQ(call(R"({"op": "handoff", "vendorId": 1, "productId": 2})"), Json({{"ok", true}}));
  EXPECT_EQ(log_.messages().size(), count);
}

class HoldLimitTest : public InterfaceHoldTest {
 protected:
  HoldLimitTest() {
    // Set before the requests are made, and so before any hold is scheduled.
    timings_.holdLimit = 300ms;
    makeRequests();
  }
  // Waits, well past the hold limit, for the log to show the text.
  bool waitForLog(const std::string& text) {
    // 500 rounds of 10 ms give about 5 s, against a limit of 300 ms. The text must equal a whole
    // message.
    for (int n = 0; n < 500; ++n) {
      for (const auto& m : log_.messages()) {
        if (m == text) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(HoldLimitTest, NoHandoffWithinTheLimitHandsTheDeviceOff) {
  capture(R"({"vendorId": 1, "productId": 2, "interfaces": [{}, {}]})");
  // The limit's own line is logged before the handoff starts, so the two are awaited in that
  // order.
  ASSERT_TRUE(waitForLog("1:2:: no handoff in 10 s"));
  ASSERT_TRUE(waitForLog("1:2: handed off (2 interfaces)"));
  EXPECT_EQ(heldCount(), 0u);
}

// The handoff does not cancel the timer; it still fires and must be stopped by the id comparison.
TEST_F(HoldLimitTest, TheLimitOfAnEarlierListDoesNothing) {
  capture(R"({"vendorId": 1, "productId": 2, "interfaces": [{}]})");
  EXPECT_EQ(call(R"({"op": "handoff", "vendorId": 1, "productId": 2})"), Json({{"ok", true}}));
  // A new hold of the same key, recorded by hand after the old limit's own list went.
  onQueue([&] { registry_.heldInterfaces["1:2:"] = HeldInterfaceList{999, {}}; });
  // Twice the 300 ms limit, so the first list's timer has come due. It finds id 999 instead of its
  // own and returns.
  std::this_thread::sleep_for(600ms);
  drain();
  EXPECT_THAT(log_.matching("1:2:: no handoff"), IsEmpty());
  onQueue([&] { EXPECT_TRUE(registry_.heldInterfaces.contains("1:2:")); });
}

}  // namespace
}  // namespace tavik::usb
