/*
 * Checks the text of device and owner keys, the three status views and the removal of an arrival
 * notification. The registry is filled by hand with null handles, which works because the views
 * read nothing but keys and the removal only moves and drops the pointers. No queue or simulated
 * bus is needed.
 */
#include "usb/capture_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavik::usb {
namespace {

using ::testing::UnorderedElementsAre;

TEST(DeviceKey, IsBuiltFromTheRequestAsTheClientNamedTheDevice) {
  struct Case {
    const char* request;
    const char* key;
  } cases[] = {
      {R"({"vendorId": 123, "productId": 456})", "123:456:"},
      {R"({"vendorId": 123, "productId": 456, "serial": "A1B2"})", "123:456:A1B2"},
      {R"({"vendorId": 123.0, "productId": 4.56e2})", "123:456:"},
      {R"({"vendorId": 1452, "productId": 4776, "serial": ""})", "1452:4776:"},
      {R"({"vendorId": 1.5, "productId": 2})", "1.5:2:"},
      {R"({"vendorId": 1, "productId": 2, "serial": 7})", "1:2:7"},
      {R"({"vendorId": 1, "productId": 2, "serial": null})", "1:2:null"},
  };
  for (const auto& c : cases) {
    auto request = parseJson(c.request);
    ASSERT_TRUE(request) << c.request;
    EXPECT_EQ(deviceKey(*request), c.key) << c.request;
  }
}

// The vendor id is written 123.0 on purpose: the record keeps the JSON number as it came, and both
// overloads must still bring it to "123".
TEST(DeviceKey, OfARecordMatchesTheKeyOfItsRequest) {
  auto request = parseJson(R"({"vendorId": 123.0, "productId": 456, "serial": "S9"})");
  CaptureRequestRecord record{(*request)["vendorId"], (*request)["productId"], "S9", 0};
  EXPECT_EQ(deviceKey(record), deviceKey(*request));
  EXPECT_EQ(deviceKey(record), "123:456:S9");
}

TEST(OwnerKey, JoinsPidAndStartInDecimal) {
  EXPECT_EQ(ownerKey({"vm", 812, 1765432109876543ull}), "812:1765432109876543");
  EXPECT_EQ(ownerKey({"vm", 1, 0}), "1:0");
}

TEST(CaptureRegistry, ViewsShowCapturedLostAndHeldKeys) {
  CaptureRegistry registry;
  EXPECT_EQ(registry.capturedView(), Json::array());
  EXPECT_EQ(registry.lostView(), Json::array());
  EXPECT_EQ(registry.heldView(), Json::array());

  Json ids = {{"vendorId", 1}, {"productId", 2}};
  // This key is standing and also captured below, so it must not show up as lost.
  registry.standingCaptureRequests["1:2:"] = {ids["vendorId"], ids["productId"], "", 0};
  registry.standingCaptureRequests["1:3:"] = {1, 3, "", 0};
  registry.capturedDevices["1:2:"] = nullptr;
  // No standing request goes with this key, so it counts as captured and can never be lost.
  registry.capturedDevices["9:9:x"] = nullptr;  // owned by an exact capture
  // Held and lost are independent: the key has a standing request but no captured device, so it
  // appears in both views.
  registry.heldInterfaces["1:3:"] = {};         // unplugged while still held

  EXPECT_THAT(registry.capturedView(), UnorderedElementsAre("1:2:", "9:9:x"));
  EXPECT_THAT(registry.lostView(), UnorderedElementsAre("1:3:"));
  EXPECT_THAT(registry.heldView(), UnorderedElementsAre("1:3:"));
}

TEST(CaptureRegistry, ArrivalNotificationRemovalDropsTheContextTooAndIgnoresAbsentKeys) {
  CaptureRegistry registry;
  auto context = std::make_shared<const std::string>("1:2:");
  // The weak pointer sees when the context is freed. The move below leaves the map as its only
  // owner, so expiry proves that the removal let go of it.
  std::weak_ptr<const std::string> watch = context;
  registry.arrivalNotifications["1:2:"] = nullptr;
  registry.notificationContexts["1:2:"] = std::move(context);
  // An absent key returns early and must leave the entry of the other key alone.
  registry.removeArrivalNotification("5:5:");
  EXPECT_EQ(registry.arrivalNotifications.size(), 1u);
  registry.removeArrivalNotification("1:2:");
  EXPECT_TRUE(registry.arrivalNotifications.empty());
  EXPECT_TRUE(registry.notificationContexts.empty());
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tavik::usb
