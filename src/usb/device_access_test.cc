#include "usb/device_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "usb/usb_test_support.h"

namespace tavik::usb {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCamera =
    R"({"vendorId": 1452, "productId": 4776, "serial": "A1B2", "location": 336592896,
        "interfaces": [{}]})";
constexpr const char* kCapture = R"({"op": "capture", "vendorId": 1452, "productId": 4776})";
constexpr uint32_t kAlice = 1000;
constexpr uint32_t kBob = 1001;

// Who is served, as a test sets it: one user at the console (the seat rule), or, with nobody
// there, the members of a group (the group rule).
class FakeConsole : public os::ConsoleUser {
 public:
  uint32_t consoleUid() override { return atConsole.load(); }
  bool serves(uint32_t uid) override {
    if (uid == 0) return false;
    if (uint32_t at = atConsole.load(); at != 0) return uid == at;
    std::lock_guard lock(mutex);
    return members.contains(uid);
  }
  std::atomic<uint32_t> atConsole{0};
  std::mutex mutex;
  std::set<uint32_t> members;
};

class DeviceAccessTest : public UsbTest {
 protected:
  DeviceAccessTest() { usb_->followConsole(console_, 5ms); }
  // The watch goes before the console it looks at.
  ~DeviceAccessTest() override {
    onQueue([&] { usb_.reset(); });
  }
  // The uid the camera's node lets in, once the watch has looked (null for nobody).
  Json accessAfterALook(uint32_t location) {
    std::this_thread::sleep_for(30ms);
    drain();
    return deviceTree(location)["accessFor"];
  }
  FakeConsole console_;
};

// The seat rule: the access is the console user's, whoever asked; it moves on a seat switch,
// goes while nobody is at the console, and a re-capture after a replug follows the same rule.
TEST_F(DeviceAccessTest, FollowsTheUserAtTheConsole) {
  console_.atConsole = kAlice;
  uint32_t location = attach(kCamera);
  ASSERT_EQ(call(kCapture, kAlice)["ok"], true);
  EXPECT_EQ(deviceTree(location)["accessFor"], kAlice);

  console_.atConsole = kBob;
  EXPECT_EQ(accessAfterALook(location), kBob);
  EXPECT_THAT(log_.messages(),
              ::testing::Contains("1452:4776:: access to the device moves from uid 1000 to uid "
                                  "1001 (who is served now)"));

  console_.atConsole = 0;
  EXPECT_EQ(accessAfterALook(location), Json());

  console_.atConsole = kBob;
  sim_.detach(location);
  drain();
  location = attach(kCamera);
  drain();
  ASSERT_EQ(deviceTree(location)["captureHandle"], true);
  EXPECT_EQ(deviceTree(location)["accessFor"], kBob);
  console_.atConsole = kAlice;
  EXPECT_EQ(accessAfterALook(location), kAlice);
}

// The group rule has no one console user: the requester keeps the access while it is served,
// whoever else is, and loses it when it is not any more.
TEST_F(DeviceAccessTest, StaysWithTheRequesterWhileItIsServedUnderTheGroupRule) {
  {
    std::lock_guard lock(console_.mutex);
    console_.members = {kAlice, kBob};
  }
  uint32_t location = attach(kCamera);
  ASSERT_EQ(call(kCapture, kAlice)["ok"], true);
  EXPECT_EQ(accessAfterALook(location), kAlice);
  {
    std::lock_guard lock(console_.mutex);
    console_.members = {kBob};
  }
  EXPECT_EQ(accessAfterALook(location), Json());
  {
    std::lock_guard lock(console_.mutex);
    console_.members = {kAlice, kBob};
  }
  EXPECT_EQ(accessAfterALook(location), kAlice);
}

TEST(AccessHolder, IsTheRequesterWithoutAConsoleToFollow) {
  os::SerialQueue queue("test.access");
  host::ManualClock clock;
  host::SimulatedUsbHost sim{clock};
  CaptureRegistry registry;
  host::NotificationPort port{queue};
  UsbContext context(registry, sim, port, clock, {});
  EXPECT_EQ(accessHolder(context, kAlice), kAlice);
  FakeConsole console;
  context.console = &console;
  console.atConsole = kBob;
  EXPECT_EQ(accessHolder(context, kAlice), kBob);
  console.atConsole = 0;
  EXPECT_EQ(accessHolder(context, kAlice), 0u);
}

}  // namespace
}  // namespace tavik::usb
