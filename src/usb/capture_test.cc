/*
 * Runs the capture procedure and the termination handler against the simulated bus, then checks
 * the failure text, the log, the device tree and the registry. Each test attaches a device
 * described in JSON, whose extra members script how it misbehaves, and captures it by location.
 * Calls that touch the registry go through onQueue, because the service queue owns that state. The
 * key is passed in as a constant and must agree with the identifiers that the device helper
 * writes.
 */
#include "usb/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "usb/usb_test_support.h"

namespace tavik::usb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kKey = "1452:4776:A1B2";

// The prefix is matched with its case, and whatever is not a number that fits 32 bits reads as 0:
// 99999999999 is above 2147483647. A number or an array is refused even when it holds a plausible
// pid.
TEST(CreatorPid, ReadsTheLeadingDigitsAfterPid) {
  struct Case {
    Json value;
    int32_t pid;
  } cases[] = {
      {"pid 512, engine", 512},
      {"pid 512", 512},
      {"pid abc", 0},
      {"pid ", 0},
      {"pid -5, x", 0},
      {"PID 5", 0},
      {"pid 99999999999", 0},
      {Json(512), 0},
      {Json::array({"pid 5"}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCreatorPid(c.value), c.pid) << c.value;
}

class CaptureTest : public UsbTest {
 protected:
  // Runs the capture procedure for the device at the location, as an initial capture.
  std::optional<std::string> capture(uint32_t location, CaptureKind kind = CaptureKind::kInitial) {
    std::optional<std::string> result;
    onQueue([&] {
      auto service = findService(location);
      // A failed assertion leaves only this lambda, so capture would then return nothing, which
      // otherwise means success; the test is still marked as failed.
      ASSERT_TRUE(service);
      result = captureDevice(context(), kKey, service, kind);
    });
    return result;
  }
  // Walks every device of the class and returns the first at the location, or null. The property
  // is dereferenced unchecked, so each attached device must report a locationID.
  host::ObjectRef findService(uint32_t location) {
    std::unique_ptr<host::Iterator> it;
    sim_.getMatchingServices(host::serviceMatching(host::kDeviceClass), &it);
    while (auto s = it->next()) {
      if (*sim_.property(s, "locationID") == location) return s;
    }
    return nullptr;
  }
  // The extra text is spliced in behind the interfaces, so it must be empty or begin with a comma.
  std::string device(const std::string& extra) {
    return R"({"vendorId": 1452, "productId": 4776, "serial": "A1B2", "interfaces": [{}, {}])" +
           extra + "}";
  }
};

TEST_F(CaptureTest, ADeviceThatSettlesAtOnceIsCapturedWithoutAReopen) {
  auto location = attach(device(""));
  EXPECT_EQ(capture(location), std::nullopt);
  EXPECT_THAT(log_.messages(), ElementsAre("1452:4776:A1B2 captured; in effect after 0.00 s, "
                                           "interfaces held"));
  auto tree = deviceTree(location);
  // One open shows that the settle wait passed on the first handle.
  EXPECT_EQ(tree["opens"], 1);
  EXPECT_EQ(tree["captureHandle"], true);
  EXPECT_EQ(tree["interfaces"][0]["drivers"], Json::array());
  onQueue([&] {
    EXPECT_TRUE(registry_.capturedDevices.contains(kKey));
    EXPECT_EQ(registry_.heldInterfaces[kKey].handles.size(), 2u);
  });
}

TEST_F(CaptureTest, LingeringDriversGetOneReopenThatMaySettle) {
  // The drivers outlast the first wait but leave 0.1 s after the second open. The 3.1 s logged
  // below covers both waits, about 3 s given up on the first handle and 0.1 s on the second.
  auto location = attach(device(R"(, "detach": [3.5, 0.1])"));
  EXPECT_EQ(capture(location), std::nullopt);
  auto messages = log_.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0],
            "1452:4776:A1B2: drivers or clients remained after the capture; capturing again");
  EXPECT_THAT(messages[1], HasSubstr("1452:4776:A1B2 captured; in effect after 3.1"));
  auto tree = deviceTree(location);
  EXPECT_EQ(tree["opens"], 2);
  EXPECT_EQ(tree["lastDestroyOption"], 1);  // the first handle was surrendered
  EXPECT_EQ(tree["captureHandle"], true);
}

// The open count tells how far each case got: a busy device fails before any open, a refused open
// stops at one, and lingering drivers lead to a second. An empty error text from the host is
// replaced by "capture failed". In the last case the first open succeeds and the re-open fails, so
// no handle may stay behind.
TEST_F(CaptureTest, FailuresLeaveWhatEachBranchSays) {
  struct Case {
    const char* extra;
    const char* failure;
    int opens;
    bool handleLeft;  // in captured devices, for the caller to dispose of
  } cases[] = {
      {R"(, "detach": "never")", "capture did not settle", 2, true},
      {R"(, "busySeconds": 4)", "device did not settle", 0, false},
      {R"(, "openError": "exclusive open refused")", "exclusive open refused", 1, false},
      {R"(, "openError": "")", "capture failed", 1, false},
      {R"(, "detach": "never", "openResults": [null, "gone on reopen"])", "gone on reopen", 2,
       false},
  };
  for (const auto& c : cases) {
    auto location = attach(device(c.extra));
    EXPECT_EQ(capture(location), std::optional<std::string>(c.failure)) << c.extra;
    EXPECT_EQ(deviceTree(location)["opens"], c.opens) << c.extra;
    onQueue([&] {
      EXPECT_EQ(registry_.capturedDevices.contains(kKey), c.handleLeft) << c.extra;
      EXPECT_FALSE(registry_.heldInterfaces.contains(kKey)) << c.extra;
      // Disposes of the handle that the unsettled case leaves, as a caller would, so that the next
      // case starts with an empty container.
      registry_.capturedDevices.clear();
    });
    sim_.detach(location);
  }
  // A device without interfaces never settles either.
  auto location = attach(R"({"vendorId": 1452, "productId": 4776, "serial": "A1B2"})");
  // The settle test wants at least one interface, so having nothing attached is not enough.
  EXPECT_EQ(capture(location), std::optional<std::string>("capture did not settle"));
}

// The settle test looks for attachments on the interfaces, not for foreign clients on the device,
// so one open is enough here.
TEST_F(CaptureTest, AnotherProcessOnTheDeviceItselfDoesNotKeepItFromSettling) {
  auto location = attach(device(R"(, "userClients": [{"pid": 4242, "name": "other"}])"));
  EXPECT_EQ(capture(location), std::nullopt);
  EXPECT_EQ(deviceTree(location)["opens"], 1);
}

TEST_F(CaptureTest, OnlyTheRecordedHandleIsForgottenWhenItsDeviceTerminates) {
  auto location = attach(device(""));
  ASSERT_EQ(capture(location), std::nullopt);
  // An older handle of the same key: closed, nothing logged, the registry unchanged.
  auto older =
      sim_.openDevice(findService(attach(device(""))), host::CaptureOption::kNone, queue_, {});
  ASSERT_TRUE(older.handle);
  auto before = log_.messages().size();
  onQueue([&] {
    // The key is the same but the handle is not the one on record. Going by the key alone would
    // forget a device that is still captured.
    handleDeviceMessage(context(), kKey, *older.handle, host::kMessageServiceIsTerminated);
    EXPECT_TRUE(registry_.capturedDevices.contains(kKey));
  });
  EXPECT_EQ(log_.messages().size(), before);

  // Another message type does nothing; the termination of the recorded handle removes it.
  onQueue([&] {
    // The local copy keeps the handle alive through the call, even if the handler were to remove
    // it from the registry.
    auto handle = registry_.capturedDevices[kKey];
    handleDeviceMessage(context(), kKey, *handle, 0xE0000020);
    EXPECT_TRUE(registry_.capturedDevices.contains(kKey));
  });
  sim_.detach(location);
  // The handler runs on the queue, so it must get its turn before the registry is read.
  drain();
  onQueue([&] { EXPECT_FALSE(registry_.capturedDevices.contains(kKey)); });
  EXPECT_EQ(log_.messages().back(), "1452:4776:A1B2 terminated; released");
  EXPECT_EQ(deviceTree(location), Json());
}

}  // namespace
}  // namespace tavik::usb
