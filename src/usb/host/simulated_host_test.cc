#include "usb/host/simulated_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "os/semaphore.h"
#include "usb/host/descriptors.h"

namespace tavik::usb::host {
namespace {

using namespace std::chrono_literals;

Json parsed(const char* text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

TEST(EndpointWalk, YieldsTheEndpointsOfTheNamedInterfaceInOrder) {
  // Configuration: interface 0 with one endpoint, interface 1 with two, then interface 2.
  std::vector<uint8_t> config = {
      9, 2, 0, 0, 3, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xFF, 0, 0, 0, 7, 5, 0x81, 3, 8, 0, 1, 9, 4, 1,
      0, 2, 6, 1, 1, 0, 7, 5, 0x82, 2, 0, 2, 0, 5, 0x24, 1, 2, 3,  // a class-specific
                                                                   // descriptor in between
      7, 5, 0x03, 2, 0, 2, 0, 9, 4, 2, 0, 1, 3, 0, 0, 0, 7, 5, 0x84, 3, 8, 0, 1};
  std::vector<uint8_t> interface1 = {9, 4, 1, 0, 2, 6, 1, 1, 0};
  std::vector<uint8_t> addresses;
  std::vector<uint8_t> types;
  std::optional<std::span<const uint8_t>> e;
  while ((e = nextEndpointDescriptor(config, interface1, e))) {
    addresses.push_back(endpointAddress(*e));
    types.push_back(endpointType(*e));
  }
  EXPECT_THAT(addresses, ::testing::ElementsAre(0x82, 0x03));
  EXPECT_THAT(types, ::testing::ElementsAre(2, 2));

  // A truncated configuration ends the walk instead of reading past it.
  std::vector<uint8_t> truncated(config.begin(), config.begin() + 41);
  truncated.insert(truncated.end(), {40, 5});
  EXPECT_TRUE(nextEndpointDescriptor(truncated, interface1, std::nullopt).has_value());
  auto first = nextEndpointDescriptor(truncated, interface1, std::nullopt);
  EXPECT_FALSE(nextEndpointDescriptor(truncated, interface1, first).has_value());
}

class SimulatedHostTest : public ::testing::Test {
 protected:
  os::SerialQueue queue_{"test.sim"};
  ManualClock clock_;
  SimulatedUsbHost sim_{clock_};
  NotificationPort port_{queue_};
};

TEST_F(SimulatedHostTest, NotificationYieldsPresentDevicesThenCallsBackForLaterOnesOnceDrained) {
  sim_.attach(parsed(R"({"vendorId": 1, "productId": 2, "location": 100})"));
  sim_.attach(parsed(R"({"vendorId": 1, "productId": 3, "location": 200})"));
  Json matching = serviceMatching(kDeviceClass);
  matching["idProduct"] = 2;

  std::atomic<int> callbacks{0};
  os::Semaphore called;
  std::vector<Json> seen;  // locations, on the queue
  std::shared_ptr<ArrivalNotification> notification;
  auto drainAll = [&](Iterator& it) {
    while (auto s = it.next()) seen.push_back(*sim_.property(s, "locationID"));
  };
  ASSERT_EQ(sim_.addMatchingNotification(
                port_, kFirstMatchNotification, matching,
                [&](Iterator& it) {
                  drainAll(it);
                  callbacks++;
                  called.signal();
                },
                &notification),
            kReturnSuccess);
  queue_.sync([&] { drainAll(*notification); });
  EXPECT_EQ(seen, std::vector<Json>{100});

  sim_.attach(parsed(R"({"vendorId": 1, "productId": 2, "location": 300})"));
  sim_.attach(parsed(R"({"vendorId": 1, "productId": 9, "location": 400})"));
  ASSERT_TRUE(called.waitFor(5s));
  queue_.sync([] {});
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_EQ(seen, (std::vector<Json>{100, 300}));

  // A callback already queued when the notification goes is not delivered.
  queue_.sync([&] {
    sim_.attach(parsed(R"({"vendorId": 1, "productId": 2, "location": 500})"));
    notification.reset();
  });
  queue_.sync([] {});
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_EQ(sim_.outstandingReferences(), 0);
}

TEST_F(SimulatedHostTest, CaptureDetachesDriversAndDestroyGivesTheDeviceBack) {
  auto attached = sim_.attach(parsed(
      R"({"vendorId": 1, "productId": 2, "detach": [0.5, 0], "interfaces": [{"drivers": ["hid"]}]})"));
  std::unique_ptr<Iterator> it;
  ASSERT_EQ(sim_.getMatchingServices(serviceMatching(kDeviceClass), &it), kReturnSuccess);
  auto device = it->next();
  ASSERT_TRUE(device);
  auto driversNow = [&] { return sim_.tree()["devices"][0]["interfaces"][0]["drivers"]; };
  EXPECT_EQ(driversNow(), Json::array({"hid"}));

  std::atomic<int> messages{0};
  auto opened = sim_.openDevice(device, CaptureOption::kDeviceCapture, queue_,
                                [&](HostObject& o, uint32_t type, uint64_t) {
                                  if (type == kMessageServiceIsTerminated) messages++;
                                  o.destroy();
                                });
  ASSERT_TRUE(opened.handle);
  EXPECT_EQ(driversNow(), Json::array({"hid"}));  // still there for half a second
  clock_.advance(500ms);
  EXPECT_EQ(driversNow(), Json::array());
  EXPECT_EQ(sim_.openDevice(device, CaptureOption::kDeviceCapture, queue_, {}).error,
            "exclusive access denied");

  opened.handle->destroy(DestroyOption::kDeviceSurrender);
  opened.handle->destroy();  // a second destroy does nothing
  EXPECT_EQ(driversNow(), Json::array({"hid"}));
  EXPECT_EQ(sim_.tree()["devices"][0]["lastDestroyOption"], 1);
  EXPECT_EQ(sim_.tree()["devices"][0]["destroys"], 1);

  // A destroyed handle hears nothing of the termination; a live one does, on its queue.
  auto second = sim_.openDevice(device, CaptureOption::kDeviceCapture, queue_,
                                [&](HostObject& o, uint32_t type, uint64_t) {
                                  EXPECT_TRUE(queue_.isCurrent());
                                  if (type == kMessageServiceIsTerminated) messages++;
                                  o.destroy();
                                });
  ASSERT_TRUE(second.handle);
  EXPECT_EQ(sim_.detach(attached.location), "");
  queue_.sync([] {});
  EXPECT_EQ(messages.load(), 1);
  EXPECT_EQ(sim_.childIterator(device, kServicePlane)->next(), nullptr);
}

TEST_F(SimulatedHostTest, DescriptionsAreCheckedAndEachAttachGetsANewRegistryId) {
  for (const char* bad :
       {R"({"productId": 2})", R"({"vendorId": 70000, "productId": 2})",
        R"({"vendorId": 1, "productId": 2, "serial": 5})",
        R"({"vendorId": 1, "productId": 2, "detach": "later"})",
        R"({"vendorId": 1, "productId": 2, "interfaces": [{"responder": {"mode": "x"}}]})",
        R"({"vendorId": 1, "productId": 2, "interfaces": [{"endpoints": [{"address": 300}]}]})"}) {
    EXPECT_NE(sim_.attach(parsed(bad)).error, "") << bad;
  }
  auto a = sim_.attach(parsed(R"({"vendorId": 1, "productId": 2, "location": 7})"));
  EXPECT_NE(sim_.attach(parsed(R"({"vendorId": 1, "productId": 2, "location": 7})")).error, "");
  sim_.detach(7);
  auto b = sim_.attach(parsed(R"({"vendorId": 1, "productId": 2, "location": 7})"));
  EXPECT_EQ(b.error, "");
  EXPECT_NE(a.registryId, b.registryId);
  EXPECT_EQ(sim_.tree()["devices"].size(), 1u);
}

}  // namespace
}  // namespace tavik::usb::host
