/*
 * Sends JSON requests through UsbTest::call to the service queue, over a simulated USB host, and
 * compares the replies, the registry's views, the simulated device tree and the log lines.
 * Unplugging and plugging in work through queued notifications, so a test calls drain() after
 * detach() or attach() before it looks at their effect. Registry state is read inside onQueue(),
 * on the queue that changes it. Owner processes are real ones: the test's own pid stands for a
 * live owner, a child already reaped for one that is gone.
 */
#include "usb/usb_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "usb/usb_test_support.h"

namespace tavik::usb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The ids and serial give the key "1452:4776:A1B2"; a request without the serial gets "1452:4776:"
// and still finds this device. The fixed location is what captureExact has to name.
constexpr const char* kCamera =
    R"({"vendorId": 1452, "productId": 4776, "serial": "A1B2", "location": 336592896,
        "interfaces": [{}]})";

class UsbRequestsTest : public UsbTest {
 protected:
  // The three views are taken in one turn of the queue, so no notification can change the registry
  // between them.
  Json status() {
    Json s;
    onQueue([&] {
      s = {{"captured", registry_.capturedView()},
           {"lost", registry_.lostView()},
           {"held", registry_.heldView()}};
    });
    return s;
  }
  static Json error(const char* text) { return errorReply(text); }
  static Json ok() { return Json{{"ok", true}}; }
  static Json already() { return Json{{"already", true}, {"ok", true}}; }
};

// The rows follow the order of the checks: each group gets past the checks of the groups before it
// and fails at the next. "nonsense" without ids therefore answers "bad ids", not "unknown op".
// Owner names of 129 and 128 characters mark both sides of the length limit; the shorter one comes
// through and fails at the device lookup instead.
TEST_F(UsbRequestsTest, RefusalsComeInTheOrderOfTheChecks) {
  attach(kCamera);
  int32_t self = static_cast<int32_t>(getpid());
  struct Case {
    std::string request;
    Json reply;
  } cases[] = {
      {R"({"op": "capture"})", error("bad ids")},
      {R"({"op": "capture", "vendorId": "1452", "productId": 4776})", error("bad ids")},
      {R"({"op": "capture", "vendorId": true, "productId": 4776})", error("bad ids")},
      {R"({"op": "nonsense"})", error("bad ids")},
      {R"({"op": "capturex", "vendorId": 1, "productId": 2})", error("unknown op")},
      {R"({"vendorId": 1, "productId": 2})", error("unknown op")},
      {R"({"op": 5, "vendorId": 1, "productId": 2})", error("unknown op")},
      {R"({"op": "captureExact", "vendorId": 1, "productId": 2})",
       error("exact location required")},
      {R"({"op": "captureExact", "vendorId": 1, "productId": 2, "location": 0, "owner": "vm"})",
       error("exact location required")},
      {R"({"op": "captureExact", "vendorId": 1, "productId": 2, "location": 4294967296})",
       error("exact location required")},
      {R"({"op": "captureExact", "vendorId": 1, "productId": 2, "location": 5})",
       error("capture owner required")},
      {R"({"op": "captureExact", "vendorId": 1, "productId": 2, "location": 5, "owner": "",
           "pid": 1})",
       error("capture owner required")},
      {R"({"op": "captureExact", "vendorId": 1, "productId": 2, "location": 5, "owner": ")" +
           std::string(129, 'x') + R"(", "pid": 1})",
       error("capture owner required")},
      {R"({"op": "captureExact", "vendorId": 1, "productId": 2, "location": 5, "owner": "vm",
           "pid": 0})",
       error("capture owner required")},
      {R"({"op": "captureExact", "vendorId": 1, "productId": 2, "location": 5, "owner": ")" +
           std::string(128, 'x') + R"(", "pid": )" + std::to_string(self) + "}",
       error("device absent or ambiguous")},
      {R"({"op": "releaseExact", "vendorId": 1, "productId": 2, "owner": "vm"})",
       error("capture owner mismatch")},
      {R"({"op": "handoffExact", "vendorId": 1, "productId": 2})", error("capture owner mismatch")},
      {R"({"op": "release", "vendorId": 1, "productId": 2})", ok()},
      {R"({"op": "handoff", "vendorId": 1, "productId": 2})", ok()},
      {R"({"op": "capture", "vendorId": 1, "productId": 2})", error("device not found")},
      {R"({"op": "capture", "vendorId": 1452, "productId": 4776, "serial": "other"})",
       error("device not found")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.request), c.reply) << c.request;
  // The rows share one registry, so anything that a refused request, or a release of a key nobody
  // held, left behind would show here.
  EXPECT_EQ(status(),
            (Json{{"captured", Json::array()}, {"lost", Json::array()}, {"held", Json::array()}}));
}

TEST_F(UsbRequestsTest, APidOutsideTheRangeOfProcessIdsIsNoPid) {
  attach(kCamera);
  const std::string device = R"("vendorId": 1452, "productId": 4776, "serial": "A1B2")";
  // Names the attached camera by its ids, serial and location, so the pid is the only thing left
  // that can be refused.
  const std::string exact =
      R"({"op": "captureExact", )" + device + R"(, "location": 336592896, "owner": "vm", "pid": )";
  // Each of these would name another process if it were narrowed to 32 bits (4294967297 and
  // -4294967295 to 1, init) or names none at all.
  for (const char* pid : {"4294967297", "-4294967295", "2147483648", "9223372036854775808",
                          "18446744073709551617", "1e300", "0", "-1", "0.5"}) {
    // The bounds are met from several sides: 2147483648 is one above the 32-bit maximum,
    // 9223372036854775808 one above the 64-bit one, 18446744073709551617 would wrap to 1 in 64
    // bits, and the whole part of 0.5 is 0.
    EXPECT_EQ(call(exact + pid + "}"), error("capture owner required")) << pid;
  }
  // The largest process id is one: it is watched, and found gone here.
  EXPECT_EQ(call(exact + "2147483647}"), error("capture owner exited"));
  // The 0 after the colon is the start time recorded for a pid that no process has.
  EXPECT_THAT(log_.messages(),
              ElementsAre("1452:4776:A1B2: owner 2147483647:0 (pid:start) exited; released"));

  // "capture" takes such a pid as none: no engine is waited for, so no handoff watch runs.
  const std::string capture = R"({"op": "capture", )" + device + R"(, "pid": )";
  const std::string release = R"({"op": "release", )" + device + "}";
  struct Case {
    std::string pid;
    bool watched;
  } cases[] = {{"4294967297", false}, {"-4294967295", false}, {std::to_string(getpid()), true}};
  for (const auto& c : cases) {
    EXPECT_EQ(call(capture + c.pid + "}"), ok()) << c.pid;
    // A capture with a usable pid starts a handoff watch under the device's key; the unusable ones
    // are stored as pid 0 and start none, although the capture itself succeeds.
    onQueue([&] { EXPECT_EQ(registry_.handoffTimers.contains("1452:4776:A1B2"), c.watched); });
    // Without this release the next round's capture would be answered "already".
    EXPECT_EQ(call(release), ok());
  }
}

TEST_F(UsbRequestsTest, ASerialWithALineFeedStaysInItsOwnLogLine) {
  // In this raw literal \n is two characters, which the JSON parser turns into a real line feed
  // inside the serial. What follows it has the form of a log line of its own.
  const std::string forged = R"(A1\n09:41:07.250 tavik-usb-helper: 1:2: captured)";
  attach(R"({"vendorId": 1452, "productId": 4776, "serial": ")" + forged +
         R"(", "interfaces": [{}]})");
  EXPECT_EQ(call(R"({"op": "capture", "vendorId": 1452, "productId": 4776, "serial": ")" + forged +
                 R"("})"),
            ok());
  // LogCapture splits the output at line feeds, so a raw one would give two messages, the second
  // looking like a genuine capture. One message with a written-out backslash and n shows that the
  // serial was escaped.
  EXPECT_THAT(
      log_.messages(),
      ElementsAre("1452:4776:A1\\n09:41:07.250 tavik-usb-helper: 1:2: captured captured; in "
                  "effect after 0.00 s, interfaces held"));
}

TEST_F(UsbRequestsTest, CaptureStandsAndCapturesTheDeviceAgainWhenItComesBack) {
  auto location = attach(kCamera);
  const std::string request = R"({"op": "capture", "vendorId": 1452, "productId": 4776,
                                  "serial": "A1B2"})";
  EXPECT_EQ(call(request), ok());
  EXPECT_EQ(call(request), already());
  EXPECT_EQ(status()["captured"], Json::array({"1452:4776:A1B2"}));
  // The key is already captured, which is answered before the owner is looked at: pid 1 is neither
  // recorded nor watched.
  EXPECT_EQ(call(R"({"op": "captureExact", "vendorId": 1452, "productId": 4776, "serial": "A1B2",
                     "location": 336592896, "owner": "vm", "pid": 1})"),
            already());

  sim_.detach(location);
  drain();
  EXPECT_EQ(log_.messages().back(), "1452:4776:A1B2 terminated; waiting for it to come back");
  EXPECT_EQ(status()["lost"], Json::array({"1452:4776:A1B2"}));
  EXPECT_EQ(status()["captured"], Json::array());

  // No request is sent this time: the standing request and its arrival notification bring the
  // capture about.
  attach(kCamera);
  drain();
  EXPECT_EQ(status()["captured"], Json::array({"1452:4776:A1B2"}));
  auto captured = log_.matching("1452:4776:A1B2 captured;");
  // An assertion that stops the test, because both elements are indexed below.
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0], "1452:4776:A1B2 captured; in effect after 0.00 s, interfaces held");
  // A re-capture without an engine pid holds nothing new; the earlier list is still recorded.
  EXPECT_EQ(captured[1],
            "1452:4776:A1B2 captured; in effect after 0.00 s, interfaces held (re-capture)");

  EXPECT_EQ(call(R"({"op": "release", "vendorId": 1452, "productId": 4776, "serial": "A1B2"})"),
            ok());
  EXPECT_EQ(status(),
            (Json{{"captured", Json::array()}, {"lost", Json::array()}, {"held", Json::array()}}));
  // These containers appear in none of the three views, so they are checked directly: a
  // notification left armed would outlive the release unnoticed.
  onQueue([&] {
    EXPECT_TRUE(registry_.arrivalNotifications.empty());
    EXPECT_TRUE(registry_.notificationContexts.empty());
    EXPECT_TRUE(registry_.armingSet.empty());
  });
}

// The user whose request made a capture may open the device while it stands: on every
// re-capture too, and only that user; nobody once it is released.
TEST_F(UsbRequestsTest, TheRequesterMayOpenTheDeviceWhileItsCaptureStands) {
  constexpr uint32_t kAlice = 1000, kBob = 1001;
  auto accessFor = [&](uint32_t location) { return deviceTree(location)["accessFor"]; };
  const std::string ids = R"("vendorId": 1452, "productId": 4776, "serial": "A1B2")";
  auto location = attach(kCamera);
  EXPECT_EQ(call(R"({"op": "capture", )" + ids + "}", kAlice), ok());
  EXPECT_EQ(accessFor(location), kAlice);
  // A repeated request is answered before any record is written, so the second user does not take
  // over the first one's access.
  EXPECT_EQ(call(R"({"op": "capture", )" + ids + "}", kBob), already());
  EXPECT_EQ(accessFor(location), kAlice);

  sim_.detach(location);
  location = attach(kCamera);
  drain();
  EXPECT_EQ(accessFor(location), kAlice);  // the re-captured device, a new registry entry
  // Releasing is not bound to the user who captured: handle() passes the requester on to the two
  // capture paths only.
  EXPECT_EQ(call(R"({"op": "release", )" + ids + "}", kBob), ok());
  EXPECT_EQ(accessFor(location), Json());

  EXPECT_EQ(call(R"({"op": "capture", )" + ids + "}", kBob), ok());
  EXPECT_EQ(accessFor(location), kBob);
  EXPECT_EQ(call(R"({"op": "release", )" + ids + "}", kBob), ok());

  // The test's own pid serves as the live owner; with a gone one the capture would be refused
  // before any access is given.
  const std::string exact = R"({"op": "captureExact", "location": 336592896, "owner": "vm",
      "pid": )" + std::to_string(::getpid()) +
                            ", " + ids + "}";
  EXPECT_EQ(call(exact, kAlice), ok());
  EXPECT_EQ(accessFor(location), kAlice);
  EXPECT_EQ(call(R"({"op": "releaseExact", "owner": "vm", )" + ids + "}", kAlice), ok());
  EXPECT_EQ(accessFor(location), Json());

  EXPECT_EQ(call(R"({"op": "capture", )" + ids + "}"), ok());  // nobody named: nobody gains
  EXPECT_EQ(accessFor(location), Json());
}

TEST_F(UsbRequestsTest, ALostDeviceAskedForAgainIsNotFoundAndNoLongerStands) {
  auto location = attach(kCamera);
  // Without a serial the key is "1452:4776:", with an empty last part; the views below show it
  // that way.
  const std::string request = R"({"op": "capture", "vendorId": 1452, "productId": 4776})";
  EXPECT_EQ(call(request), ok());
  sim_.detach(location);
  drain();
  EXPECT_EQ(status()["lost"], Json::array({"1452:4776:"}));
  // The request still stands and its notification is armed, so no first pass runs. The device is
  // not captured, and the request is withdrawn together with the notification.
  EXPECT_EQ(call(request), error("device not found"));
  EXPECT_EQ(status()["lost"], Json::array());
  // With the notification gone, the returning camera is left alone.
  attach(kCamera);
  drain();
  EXPECT_EQ(status()["captured"], Json::array());
}

// The hold of the lost device's last capture (its interfaces went with it) and its handoff watch
// end with the request: no view keeps the key, and no hold limit or watch runs out for it later.
TEST_F(UsbRequestsTest, ALostDeviceAskedForAgainLeavesNoHoldOrWatchBehind) {
  timings_.holdLimit = 30ms;
  timings_.handoffInterval = 2ms;
  timings_.handoffTicks = 10;
  // UsbRequests takes its timings by value when it is made, so the shortened ones count only after
  // it is made again.
  makeRequests();
  // Both rounds use the same registry: anything the first left under the key could turn the second
  // capture into "already".
  for (const char* pid : {"0", "1"}) {  // 1: an engine that never opens it, so the watch runs
    SCOPED_TRACE(pid);
    auto location = attach(kCamera);
    const std::string request =
        std::string(R"({"op": "capture", "vendorId": 1452, "productId": 4776, "pid": )") + pid +
        "}";
    ASSERT_EQ(call(request), ok());
    // Even with pid 0 the capture holds the interfaces, so both rounds have a hold that must be
    // gone after the second request.
    ASSERT_EQ(status()["held"], Json::array({"1452:4776:"}));
    sim_.detach(location);
    drain();
    EXPECT_EQ(call(request), error("device not found"));
    EXPECT_EQ(
        status(),
        (Json{{"captured", Json::array()}, {"lost", Json::array()}, {"held", Json::array()}}));
    onQueue([&] { EXPECT_TRUE(registry_.handoffTimers.empty()); });
    // Longer than either limit: the hold runs out after 30 ms and the watch after 10 ticks of 2
    // ms, 20 ms in all. A timer left behind would have logged by now.
    std::this_thread::sleep_for(100ms);
    drain();
    EXPECT_THAT(log_.matching("1452:4776: handed off"), ::testing::IsEmpty());
    // The double colon is right: the key itself ends in one when there is no serial, and the
    // message adds its own.
    EXPECT_THAT(log_.matching("1452:4776:: no handoff"), ::testing::IsEmpty());
    EXPECT_THAT(log_.matching("1452:4776:: pid 1 did not open"), ::testing::IsEmpty());
  }
}

// Three devices share one key. The first refuses to open, the second is captured, and the pass
// must stop there without touching the third.
TEST_F(UsbRequestsTest, TheFirstPassTriesMatchingDevicesInOrderUntilOneIsCaptured) {
  attach(R"({"vendorId": 7, "productId": 8, "openError": "in use by another client",
             "interfaces": [{}]})");
  auto second = attach(R"({"vendorId": 7, "productId": 8, "interfaces": [{}]})");
  auto third = attach(R"({"vendorId": 7, "productId": 8, "interfaces": [{}]})");
  EXPECT_EQ(call(R"({"op": "capture", "vendorId": 7, "productId": 8})"), ok());
  // The failed first device is only logged; the reply is still "ok", since one device was
  // captured. The colon after 7:8 belongs to the key.
  EXPECT_THAT(log_.messages(),
              ElementsAre("re-capture of 7:8: failed: in use by another client",
                          "7:8: captured; in effect after 0.00 s, interfaces held"));
  EXPECT_EQ(deviceTree(second)["captureHandle"], true);
  EXPECT_EQ(deviceTree(third)["opens"], 0);
  // The references to the refused device and to the untouched third one must be given back as
  // well.
  EXPECT_EQ(sim_.outstandingReferences(), 0);
}

TEST_F(UsbRequestsTest, AFailedNotificationLeavesNothingStanding) {
  attach(kCamera);
  sim_.scriptNotificationResult(0xE00002C7);
  EXPECT_EQ(call(R"({"op": "capture", "vendorId": 1452, "productId": 4776})"),
            error("notification failed: 0xe00002c7"));
  // The request is stored before the notification is armed, so the failure has to take it out
  // again; otherwise it would stand with nothing to serve it.
  onQueue([&] { EXPECT_TRUE(registry_.standingCaptureRequests.empty()); });
}

TEST_F(UsbRequestsTest, CaptureExactOwnsTheDeviceForItsLiveOwner) {
  auto location = attach(kCamera);
  std::string self = std::to_string(getpid());
  const std::string key = R"("vendorId": 1452, "productId": 4776, "serial": "A1B2")";
  EXPECT_EQ(call(R"({"op": "captureExact", )" + key + R"(, "location": 336592896,
                     "owner": "vm-1", "pid": )" +
                 self + "}"),
            ok());
  // An owner record alone is enough for "already", whoever asks.
  EXPECT_EQ(call(R"({"op": "capture", )" + key + "}"), already());
  // The owner is this running process, so the ops that name no owner are refused; the exact ones
  // go by the owner's name instead.
  EXPECT_EQ(call(R"({"op": "release", )" + key + "}"), error("capture owned by live engine"));
  EXPECT_EQ(call(R"({"op": "handoff", )" + key + "}"), error("capture owned by live engine"));
  EXPECT_EQ(call(R"({"op": "releaseExact", )" + key + R"(, "owner": "vm-2"})"),
            error("capture owner mismatch"));
  EXPECT_EQ(status()["captured"], Json::array({"1452:4776:A1B2"}));

  // Unplugged: gone from every view, the owner record stays.
  sim_.detach(location);
  drain();
  // An exact capture leaves no standing request, so the message says "released" where a plain
  // capture would wait for the device to come back.
  EXPECT_EQ(log_.messages().back(), "1452:4776:A1B2 terminated; released");
  EXPECT_EQ(status()["captured"], Json::array());
  EXPECT_EQ(status()["lost"], Json::array());
  // Nothing is captured any more, but the owner record still keeps the key taken until the owner
  // releases it or exits.
  EXPECT_EQ(call(R"({"op": "capture", )" + key + "}"), already());

  // Works although the device is gone, because the check needs only the owner record. The release
  // removes that record, so the same request fails the second time.
  EXPECT_EQ(call(R"({"op": "releaseExact", )" + key + R"(, "owner": "vm-1"})"), ok());
  EXPECT_EQ(call(R"({"op": "releaseExact", )" + key + R"(, "owner": "vm-1"})"),
            error("capture owner mismatch"));
  onQueue([&] {
    EXPECT_TRUE(registry_.captureOwners.empty());
    EXPECT_TRUE(registry_.ownerWatchers.empty());
  });
}

TEST_F(UsbRequestsTest, CaptureExactForAGoneOwnerOrAFailedCaptureLeavesNothing) {
  auto location = attach(kCamera);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit ends the child at once, without running the test program's exit handlers or flushing its
  // copied stdio buffers.
  if (child == 0) _exit(0);
  // Reaping the child matters: until then it would remain as a zombie whose pid still exists.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string key = R"("vendorId": 1452, "productId": 4776, "serial": "A1B2")";
  EXPECT_EQ(call(R"({"op": "captureExact", )" + key + R"(, "location": 336592896,
                     "owner": "vm", "pid": )" +
                 std::to_string(child) + "}"),
            error("capture owner exited"));
  EXPECT_THAT(log_.messages(), ElementsAre("1452:4776:A1B2: owner " + std::to_string(child) +
                                           ":0 (pid:start) exited; released"));

  // Now the owner is alive and the device itself fails. This comes after the owner was recorded
  // and its watch started, so the empty containers below show that both were undone.
  sim_.change(location, Json{{"openError", "device refused"}});
  EXPECT_EQ(call(R"({"op": "captureExact", )" + key + R"(, "location": 336592896,
                     "owner": "vm", "pid": )" +
                 std::to_string(getpid()) + "}"),
            error("device refused"));
  onQueue([&] {
    EXPECT_TRUE(registry_.captureOwners.empty());
    EXPECT_TRUE(registry_.ownerWatchers.empty());
    EXPECT_TRUE(registry_.capturedDevices.empty());
  });
  EXPECT_EQ(sim_.outstandingReferences(), 0);
}

}  // namespace
}  // namespace tavik::usb
