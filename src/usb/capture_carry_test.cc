#include "usb/capture_carry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "usb/usb_test_support.h"

namespace tavik::usb {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

constexpr const char* kCamera =
    R"({"vendorId": 1452, "productId": 4776, "serial": "A1B2", "location": 336592896,
        "interfaces": [{}]})";
constexpr const char* kDisk =
    R"({"vendorId": 1452, "productId": 4777, "serial": "C3D4", "location": 336658432,
        "interfaces": [{}, {}]})";

// A run that made captures, its record, and the next run of the same bus taking it back. The
// simulated host keeps no descriptors: the next run captures the devices again.
class CaptureCarryTest : public UsbTest {
 protected:
  CaptureCarryTest() {
    onQueue([&] { carry_ = std::make_unique<CaptureCarry>(context(), [] {}); });
  }
  ~CaptureCarryTest() override {
    onQueue([&] { carry_.reset(); });
  }
  Json record() {
    Json r;
    onQueue([&] { r = carry_->record(); });
    return r;
  }
  // The run ends (its handles give the devices back) and the next one takes the record back.
  size_t restartWith(const Json& usb) {
    onQueue([&] {
      carry_.reset();
      context().changed = nullptr;
      usb_.reset();
      registry_ = CaptureRegistry();
    });
    makeRequests();
    log_.forget();
    size_t taken = 0;
    onQueue([&] {
      carry_ = std::make_unique<CaptureCarry>(context(), [] {});
      std::map<std::string, os::UniqueFd> stored;
      taken = carry_->takeBack(usb, stored);
    });
    return taken;
  }
  Json status() {
    Json s;
    onQueue([&] {
      s = {{"captured", registry_.capturedView()},
           {"lost", registry_.lostView()},
           {"held", registry_.heldView()}};
    });
    return s;
  }
  std::string exactRequest() {
    return R"({"op": "captureExact", "vendorId": 1452, "productId": 4777, "serial": "C3D4",
               "location": 336658432, "owner": "vm-1", "pid": )" +
           std::to_string(::getpid()) + "}";
  }

  std::unique_ptr<CaptureCarry> carry_;
};

TEST_F(CaptureCarryTest, AStandingAndAnExactCaptureGoOnHeldOwnedAndWatched) {
  uint32_t camera = attach(kCamera);
  uint32_t disk = attach(kDisk);
  ASSERT_EQ(call(R"({"op": "capture", "vendorId": 1452, "productId": 4776, "serial": "A1B2",
                     "pid": 77})",
                 4242)["ok"],
            true);
  ASSERT_EQ(call(exactRequest(), 4242)["ok"], true);
  Json usb = record();
  EXPECT_EQ(usb["captured"].size(), 2u) << usb;
  EXPECT_EQ(usb["lost"], Json::array()) << usb;

  EXPECT_EQ(restartWith(usb), 2u) << ::testing::PrintToString(log_.messages()) << usb;
  Json s = status();
  std::sort(s["captured"].begin(), s["captured"].end());
  std::sort(s["held"].begin(), s["held"].end());
  EXPECT_EQ(s["captured"], Json::array({"1452:4776:A1B2", "1452:4777:C3D4"})) << s;
  EXPECT_EQ(s["held"], Json::array({"1452:4776:A1B2", "1452:4777:C3D4"})) << s;
  onQueue([&] {
    // The standing request as it was, waiting on its notification, with its engine's watch.
    ASSERT_TRUE(registry_.standingCaptureRequests.contains("1452:4776:A1B2"));
    const auto& request = registry_.standingCaptureRequests["1452:4776:A1B2"];
    EXPECT_EQ(request.pid, 77);
    EXPECT_EQ(request.requester, 4242u);
    EXPECT_TRUE(registry_.arrivalNotifications.contains("1452:4776:A1B2"));
    EXPECT_TRUE(registry_.handoffTimers.contains("1452:4776:A1B2"));
    // The owner as it was, watched again.
    ASSERT_TRUE(registry_.captureOwners.contains("1452:4777:C3D4"));
    const auto& owner = registry_.captureOwners["1452:4777:C3D4"];
    EXPECT_EQ(owner.owner, "vm-1");
    EXPECT_EQ(owner.pid, ::getpid());
    EXPECT_EQ(owner.requester, 4242u);
    EXPECT_TRUE(registry_.ownerWatchers.contains(ownerKey(owner)));
    EXPECT_FALSE(registry_.standingCaptureRequests.contains("1452:4777:C3D4"));
  });
  EXPECT_EQ(deviceTree(camera)["accessFor"], 4242);
  EXPECT_EQ(deviceTree(disk)["interfaces"][1]["interfaceHandles"], 1);
  EXPECT_THAT(log_.messages(),
              Contains("1452:4776:A1B2: capture taken back from the last run, interfaces held"));
  // The next record is the same: nothing was lost on the way.
  Json again = record();
  EXPECT_EQ(again["requests"], usb["requests"]);
  EXPECT_EQ(again["owners"], usb["owners"]);
}

// Records a run of this daemon could not have written: the entry is not taken, with one line,
// and nothing of it stands.
TEST_F(CaptureCarryTest, EntriesThatCannotBeReadAreNotTakenBack) {
  attach(kCamera);
  std::string self = std::to_string(::getpid());
  const struct {
    const char* what;
    std::string usb;
    bool capturesNothing = true;  // the one that can be read stands, and finds its device
  } cases[] = {
      {"a key that its ids do not make",
       R"({"requests": [{"key": "1:2:X", "vendorId": 1452, "productId": 4776, "serial": "A1B2",
                         "pid": 0, "requester": 0}],
           "captured": [{"key": "1:2:X", "location": 336592896}]})"},
      {"an id that is no number",
       R"({"requests": [{"key": "\"1452\":4776:A1B2", "vendorId": "1452", "productId": 4776,
                         "serial": "A1B2", "pid": 0, "requester": 0}]})"},
      {"an owner without a pid",
       R"({"owners": [{"key": "1452:4776:A1B2", "owner": "vm", "pid": 0, "start": 1,
                       "requester": 0}],
           "captured": [{"key": "1452:4776:A1B2", "location": 336592896}]})"},
      {"a key both standing and owned",
       R"({"requests": [{"key": "1452:4776:A1B2", "vendorId": 1452, "productId": 4776,
                         "serial": "A1B2", "pid": 0, "requester": 0}],
           "owners": [{"key": "1452:4776:A1B2", "owner": "vm", "pid": )" +
           self + R"(, "start": 1, "requester": 0}]})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto usb = parseJson(c.usb);
    ASSERT_TRUE(usb) << c.usb;
    restartWith(*usb);
    EXPECT_THAT(log_.messages(),
                Contains("usb: a carried capture could not be read; not taken back"));
    onQueue([&] { EXPECT_TRUE(registry_.captureOwners.empty()); });
    if (c.capturesNothing) {
      EXPECT_EQ(status()["captured"], Json::array());
    }
  }
}

TEST_F(CaptureCarryTest, ACaptureOfAKeyNothingAsksForAndARecordWithoutCapturesTakeNothing) {
  attach(kCamera);
  EXPECT_EQ(restartWith(*parseJson(R"({"captured": [{"key": "1452:4776:A1B2",
                                                      "location": 336592896}]})")),
            0u);
  EXPECT_EQ(status()["captured"], Json::array());
  EXPECT_EQ(restartWith(Json()), 0u);
  EXPECT_EQ(status()["captured"], Json::array());
  EXPECT_THAT(log_.messages(), ::testing::Not(Contains(HasSubstr("could not be read"))));
}

// A record that names one thing twice is refused whole, as a cut one is: taken, its second
// entry would end (with "terminated" lines) a capture the first had just taken back.
TEST(RepeatedCaptures, RefuseTheWholeRecord) {
  const std::string request =
      R"({"key": "1452:4776:A1B2", "vendorId": 1452, "productId": 4776, "serial": "A1B2",
          "pid": 0, "requester": 0})";
  const std::string captured = R"({"key": "1452:4776:A1B2", "location": 336592896})";
  const std::string other = R"({"key": "1452:4777:C3D4", "location": 336658432})";
  const struct {
    std::string usb;
    std::string reason;  // empty: taken
  } cases[] = {
      {R"({"requests": [)" + request + R"(], "captured": [)" + captured + "," + other +
           R"(], "held": ["1452:4776:A1B2"]})",
       ""},
      {R"({"requests": [)" + request + "," + request + "]}",
       "it names the standing request 1452:4776:A1B2 twice"},
      {R"({"captured": [)" + captured + "," + captured + "]}",
       "it names the capture 1452:4776:A1B2 twice"},
      {R"({"captured": [)" + captured + R"(, {"key": "1452:4777:C3D4", "location": 336592896}]})",
       "it names the location 336592896 twice"},
      {R"({"held": ["1452:4776:A1B2", "1452:4776:A1B2"]})",
       "it names the held key 1452:4776:A1B2 twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usb);
    auto usb = parseJson(c.usb);
    ASSERT_TRUE(usb);
    StateRecord record{.found = StateRecord::Found::kTaken,
                       .members = {{"format", 1}, {"sessions", Json::array()}, {"usb", *usb}}};
    StateRecord checked = refuseRepeatedCaptures(record);
    EXPECT_EQ(checked.found,
              c.reason.empty() ? StateRecord::Found::kTaken : StateRecord::Found::kRefused);
    EXPECT_EQ(checked.reason, c.reason);
  }
  // A refusal already made stays as it was.
  StateRecord cut{.found = StateRecord::Found::kRefused, .reason = "cut or not JSON"};
  EXPECT_EQ(refuseRepeatedCaptures(cut).reason, "cut or not JSON");
}

}  // namespace
}  // namespace tavik::usb
