/*
 * Drives the simulated host in-process: devices are attached from JSON descriptions, and the tests
 * check what a caller of the UsbHost interface then sees, often through the registry snapshot that
 * tree() returns. Scripted delays run on a clock that the tests advance by hand, while callbacks
 * and interest messages arrive on a serial queue. An empty sync() on that queue serves as a
 * barrier: once it returns, the blocks queued before it have run and their results can be read.
 * The endpoint walk at the top needs no host and works on raw descriptor bytes.
 */
#include "usb/host/simulated_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "os/semaphore.h"
#include "usb/host/descriptors.h"

namespace tavik::usb::host {
namespace {

using namespace std::chrono_literals;

// Bad JSON records a failure with its text but does not stop the test; the caller goes on with a
// default Json value.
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
  // The walk looks for interface number 1, alternate setting 0, as bytes 2 and 3 say. Endpoint
  // 0x81 lies before that interface's descriptor and 0x84 behind that of interface 2, so neither
  // may be yielded.
  std::vector<uint8_t> interface1 = {9, 4, 1, 0, 2, 6, 1, 1, 0};
  std::vector<uint8_t> addresses;
  std::vector<uint8_t> types;
  std::optional<std::span<const uint8_t>> e;
  // `e` is both result and position: empty, it starts the walk; set, it makes the next call
  // continue behind that endpoint.
  while ((e = nextEndpointDescriptor(config, interface1, e))) {
    addresses.push_back(endpointAddress(*e));
    types.push_back(endpointType(*e));
  }
  EXPECT_THAT(addresses, ::testing::ElementsAre(0x82, 0x03));
  EXPECT_THAT(types, ::testing::ElementsAre(2, 2));

  // A truncated configuration ends the walk instead of reading past it.
  std::vector<uint8_t> truncated(config.begin(), config.begin() + 41);
  // The first 41 bytes are 9 for the configuration, 9 + 7 for interface 0 with its endpoint, and 9
  // + 7 for interface 1 up to the end of endpoint 0x82. The two bytes added here claim an endpoint
  // descriptor of 40 bytes, of which only 2 exist. The first call still finds 0x82, and the one
  // after it must yield nothing.
  truncated.insert(truncated.end(), {40, 5});
  EXPECT_TRUE(nextEndpointDescriptor(truncated, interface1, std::nullopt).has_value());
  auto first = nextEndpointDescriptor(truncated, interface1, std::nullopt);
  EXPECT_FALSE(nextEndpointDescriptor(truncated, interface1, first).has_value());
}

class SimulatedHostTest : public ::testing::Test {
 protected:
  // Declaration order matters: sim_ runs on clock_ and port_ delivers to queue_, so both must be
  // constructed earlier and, as members go in reverse order, destroyed later.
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
  // Each `s` is dropped as the loop moves on, so draining leaves no reference behind; the
  // outstandingReferences() check at the end depends on that.
  auto drainAll = [&](Iterator& it) {
    while (auto s = it.next()) seen.push_back(*sim_.property(s, "locationID"));
  };
  ASSERT_EQ(sim_.addMatchingNotification(
                port_, kFirstMatchNotification, matching,
                [&](Iterator& it) {
                  // Draining inside the callback re-arms the notification, as a later match is
                  // announced only once the iterator has been emptied.
                  drainAll(it);
                  callbacks++;
                  called.signal();
                },
                &notification),
            kReturnSuccess);
  // This first drain yields the device already present and arms the callback. Doing it on the
  // queue keeps `seen` from being touched by two threads at once, as the callback appends to it
  // there.
  queue_.sync([&] { drainAll(*notification); });
  EXPECT_EQ(seen, std::vector<Json>{100});

  sim_.attach(parsed(R"({"vendorId": 1, "productId": 2, "location": 300})"));
  sim_.attach(parsed(R"({"vendorId": 1, "productId": 9, "location": 400})"));
  ASSERT_TRUE(called.waitFor(5s));
  // The semaphore is signalled from within the callback, so this waits until the callback has
  // returned, and any other one queued by now has run, before the results are read.
  queue_.sync([] {});
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_EQ(seen, (std::vector<Json>{100, 300}));

  // A callback already queued when the notification goes is not delivered.
  queue_.sync([&] {
    // Occupying the queue holds back the callback for location 500: it cannot start until this
    // block ends, and by then the notification is gone.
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
  // The handler destroys its own handle, which is allowed because the handle stays alive while its
  // handler runs. This first handle is destroyed before the device is detached, so it must add
  // nothing to `messages`.
  auto opened = sim_.openDevice(device, CaptureOption::kDeviceCapture, queue_,
                                [&](HostObject& o, uint32_t type, uint64_t) {
                                  if (type == kMessageServiceIsTerminated) messages++;
                                  o.destroy();
                                });
  ASSERT_TRUE(opened.handle);
  EXPECT_EQ(driversNow(), Json::array({"hid"}));  // still there for half a second
  // Lands exactly on the scripted 0.5 s, so a detach due at that moment must already have
  // happened.
  clock_.advance(500ms);
  EXPECT_EQ(driversNow(), Json::array());
  EXPECT_EQ(sim_.openDevice(device, CaptureOption::kDeviceCapture, queue_, {}).error,
            "exclusive access denied");

  opened.handle->destroy(DestroyOption::kDeviceSurrender);
  opened.handle->destroy();  // a second destroy does nothing
  EXPECT_EQ(driversNow(), Json::array({"hid"}));
  // The surrender option has the value 1. Had the second destroy() counted, its kNone would have
  // left 0 here and the counter below would be 2.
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
  // The one message belongs to the second handle; 2 would mean that the first, already destroyed,
  // was told as well.
  EXPECT_EQ(messages.load(), 1);
  // The reference to the detached device stays usable: a child iterator is still made for it but
  // yields nothing, since the interfaces went with the device.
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

// Every wrongly typed or out-of-range field is refused with a text that names it, and the host is
// left as it was: nothing attached, no registry id or location used up.
TEST_F(SimulatedHostTest, AMalformedDescriptionIsRefusedWithItsReasonAndAttachesNothing) {
  // Each entry breaks one field of an otherwise valid device. Some numbers sit just past a limit:
  // 4294967296 is 2^32, one more than a 32-bit location can hold, and the pid 4294967297 would
  // turn into 1 if it were cut to 32 bits.
  struct Case {
    const char* fields;  // added to a valid device
    const char* error;   // a part of the error
  } cases[] = {
      {R"("name": 5)", "\"name\" is a text"},
      {R"("serial": ["A"])", "\"serial\" is a text"},
      {R"("location": 0)", "\"location\""},
      {R"("location": 4294967296)", "\"location\""},
      {R"("reportedLocation": "here")", "\"reportedLocation\" is a number or null"},
      {R"("busySeconds": "long")", "\"busySeconds\" is a number of seconds"},
      {R"("busySeconds": -1)", "\"busySeconds\" is a number of seconds"},
      {R"("detach": "bogus")", "\"detach\" is seconds"},
      {R"("detach": [0, -1e300])", "\"detach\" is seconds"},
      {R"("openError": 5)", "an open result is a description text or null"},
      {R"("openResults": [])", "\"openResults\" is a list"},
      {R"("openResults": [null, 5])", "an open result is a description text or null"},
      {R"("registered": "yes")", "\"registered\" is true or false"},
      {R"("userClients": {"pid": 5})", "\"userClients\" is a list"},
      {R"("userClients": [{"pid": 4294967297}])", "a user client needs a \"pid\""},
      {R"("userClients": [{"pid": 5, "name": 5}])", "\"name\" is a text"},
      {R"("interfaces": {"number": 0})", "\"interfaces\" is a list"},
      {R"("interfaces": [5])", "an interface is described by an object"},
      {R"("interfaces": [{"number": "x"}])", "interface 0: \"number\" is a whole number from 0"},
      {R"("interfaces": [{}, {"number": 256}])", "interface 1: \"number\""},
      {R"("interfaces": [{"class": 1e300}])", "\"class\" is a whole number from 0 to 255"},
      {R"("interfaces": [{"class": 3.5}])", "\"class\""},
      {R"("interfaces": [{"subclass": "x"}])", "\"subclass\""},
      {R"("interfaces": [{"protocol": -1}])", "\"protocol\""},
      {R"("interfaces": [{"drivers": "hid"}])", "\"drivers\" is a list of names"},
      {R"("interfaces": [{"drivers": ["hid", 5]}])", "\"drivers\" is a list of names"},
      {R"("interfaces": [{"descriptor": 1}])", "\"descriptor\" is true or false"},
      {R"("interfaces": [{"openError": true}])", "an open result is a description text or null"},
      {R"("interfaces": [{"responder": "answer"}])", "\"responder\" is an object"},
      {R"("interfaces": [{"responder": {"mode": 5}}])", "\"mode\" is a text"},
      {R"("interfaces": [{"responder": {"mode": "x"}}])", "unknown responder mode"},
      {R"("interfaces": [{"responder": {"status": "ok"}}])", "\"status\" is a whole number"},
      {R"("interfaces": [{"responder": {"status": 1e300}}])", "\"status\" is a whole number"},
      {R"("interfaces": [{"responder": {"status": 65536}}])", "\"status\" is a whole number"},
      {R"("interfaces": [{"responder": {"silentSeconds": "x"}}])", "\"silentSeconds\""},
      {R"("interfaces": [{"endpoints": {"address": 1}}])", "\"endpoints\" is a list"},
      {R"("interfaces": [{"endpoints": [{"address": 300}]}])", "an endpoint needs an \"address\""},
      {R"("interfaces": [{"endpoints": [{"address": 1, "type": 2}]}])", "an endpoint \"type\""},
      {R"("interfaces": [{"endpoints": [{"address": 1, "data": 1.5}]}])", "endpoint \"data\""},
      {R"("interfaces": [{"endpoints": [{"address": 1, "data": -1}]}])", "endpoint \"data\""},
      {R"("interfaces": [{"endpoints": [{"address": 1, "pipe": "no"}]}])",
       "\"pipe\" is true or false"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"vendorId": 1, "productId": 2, )") + c.fields + "}";
    auto attached = sim_.attach(parsed(text.c_str()));
    // Only a part is compared, yet an entry can still pin the interface's position in the list, as
    // "interface 1:" does for the second one.
    EXPECT_THAT(attached.error, ::testing::HasSubstr(c.error)) << text;
  }
  for (const char* bad :
       {"5", "[]", R"({"productId": 2})", R"({"vendorId": 70000, "productId": 2})",
        R"({"vendorId": 1.5, "productId": 2})"}) {
    EXPECT_NE(sim_.attach(parsed(bad)).error, "") << bad;
  }
  Json tooMany = parsed(R"({"vendorId": 1, "productId": 2})");
  tooMany["interfaces"] = Json::array();
  // 256 is one past the limit. An empty object is a valid interface by itself, so the count is the
  // only reason to refuse.
  for (int k = 0; k < 256; ++k) tooMany["interfaces"].push_back(Json::object());
  EXPECT_EQ(sim_.attach(tooMany).error, "a device has at most 255 interfaces");
  EXPECT_EQ(sim_.tree()["devices"], Json::array());

  // The refusals used up nothing: the next device gets the first location and registry id.
  SimulatedUsbHost fresh(clock_);
  // An untouched host shows which location and registry id come first, so the test need not name
  // the values; sim_ must hand out the same ones after all its refusals.
  auto first = fresh.attach(parsed(R"({"vendorId": 1, "productId": 2})"));
  auto next = sim_.attach(parsed(R"({"vendorId": 1, "productId": 2})"));
  EXPECT_EQ(next.location, first.location);
  EXPECT_EQ(next.registryId, first.registryId);
}

// Durations far beyond any test are taken as about thirty years, not converted with an overflow.
TEST_F(SimulatedHostTest, HugeDurationsMeanAsGoodAsNever) {
  // 1e300 seconds is far beyond the roughly 292 years that a 64-bit count of nanoseconds holds, so
  // each duration has to be capped before it is converted. For "silentSeconds" only its acceptance
  // is checked.
  auto attached = sim_.attach(parsed(
      R"({"vendorId": 1, "productId": 2, "busySeconds": 1e300, "detach": [1e300],
          "interfaces": [{"responder": {"mode": "silentFor", "silentSeconds": 1e300}}]})"));
  ASSERT_EQ(attached.error, "");
  auto device = sim_.getMatchingService(serviceMatching(kDeviceClass));
  ASSERT_TRUE(device);
  EXPECT_EQ(sim_.waitQuiet(device, 3s), kReturnTimeout);
  auto opened = sim_.openDevice(device, CaptureOption::kDeviceCapture, queue_, {});
  ASSERT_TRUE(opened.handle);
  // One year stays well short of the cap, so both the drivers' detach and the end of the busy time
  // must still lie ahead.
  clock_.advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(sim_.tree()["devices"][0]["interfaces"][0]["drivers"], Json::array({"host-driver"}));
  EXPECT_EQ(sim_.tree()["devices"][0]["busy"], true);
}

// A change is checked whole before any of it is applied.
TEST_F(SimulatedHostTest, ARefusedChangeLeavesTheDeviceAsItWas) {
  auto attached = sim_.attach(parsed(
      R"({"vendorId": 1, "productId": 2, "detach": [0.5, 0],
          "interfaces": [{"drivers": ["hid"], "endpoints": [{"address": 129, "data": 10}]}]})"));
  ASSERT_EQ(attached.error, "");
  Json before = sim_.tree();
  // Several entries pair a valid field with a bad one. If fields were applied one by one,
  // {"busySeconds": 5, "detach": "bogus"} would make the device busy before the second field is
  // refused.
  for (const char* bad :
       {R"({"detach": "bogus"})", R"({"busySeconds": 5, "detach": "bogus"})",
        R"({"openError": "x", "openResults": [5]})", R"({"registered": false, "busySeconds": -1})",
        R"({"interface": 0, "openError": "x", "endpoints": [{"address": -1}]})",
        R"({"interface": 0, "endpoints": [], "responder": {"mode": "x"}})",
        R"({"interface": 7, "endpoints": []})", "[]"}) {
    EXPECT_NE(sim_.change(attached.location, parsed(bad)), "") << bad;
    EXPECT_EQ(sim_.tree(), before) << bad;
  }
  // The detach delays are still [0.5, 0]: a capture open reads them, the drivers leave at 0.5 s.
  auto device = sim_.getMatchingService(serviceMatching(kDeviceClass));
  auto opened = sim_.openDevice(device, CaptureOption::kDeviceCapture, queue_, {});
  ASSERT_TRUE(opened.handle) << opened.error;
  EXPECT_EQ(sim_.tree()["devices"][0]["interfaces"][0]["drivers"], Json::array({"hid"}));
  clock_.advance(500ms);
  EXPECT_EQ(sim_.tree()["devices"][0]["interfaces"][0]["drivers"], Json::array());
  auto interface = sim_.getMatchingService(serviceMatching(kInterfaceClass));
  EXPECT_TRUE(sim_.openInterface(interface, queue_, {}).handle);  // no "openError" either
}

// A pipe held while a change takes its endpoint away fails instead of reaching past the list, and
// reaches the new endpoint when one of its address comes back.
TEST_F(SimulatedHostTest, APipeOfAnEndpointThatAChangeRemovedFails) {
  auto attached = sim_.attach(parsed(
      R"({"vendorId": 1, "productId": 2, "interfaces": [{"endpoints": [
          {"address": 1}, {"address": 129, "data": 100}]}]})"));
  auto interface = sim_.getMatchingService(serviceMatching(kInterfaceClass));
  auto opened = sim_.openInterface(interface, queue_, {});
  ASSERT_TRUE(opened.handle);
  std::string error;
  auto pipe = opened.handle->copyPipe(129, &error);
  ASSERT_TRUE(pipe) << error;
  std::vector<uint8_t> buffer(64);
  EXPECT_EQ(pipe->transfer(buffer, 200ms).bytesTransferred, 64u);

  // The new list replaces the old one instead of being merged into it, so an empty list removes
  // both endpoints while `pipe` is still held.
  ASSERT_EQ(sim_.change(attached.location, parsed(R"({"interface": 0, "endpoints": []})")), "");
  auto gone = pipe->transfer(buffer, 200ms);
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.error, "no such pipe");
  EXPECT_FALSE(pipe->clearStall(&error));
  EXPECT_EQ(error, "no such pipe");

  ASSERT_EQ(sim_.change(attached.location, parsed(R"({"interface": 0, "endpoints": [
                {"address": 129, "data": 10}]})")),
            "");
  // The held pipe finds its endpoint by address again and gets 10 bytes from the new script. The
  // old endpoint's 100 bytes, or the 36 left after the first transfer, would have given another
  // count.
  EXPECT_EQ(pipe->transfer(buffer, 200ms).bytesTransferred, 10u);
  EXPECT_TRUE(pipe->clearStall(&error));
  // The clearStall() that failed while the endpoint was absent is not counted.
  EXPECT_EQ(sim_.tree()["devices"][0]["interfaces"][0]["endpoints"][0]["clearStalls"], 1);
}

// What the host keeps of notifications and handles that have gone does not grow with churn.
TEST_F(SimulatedHostTest, BookkeepingStaysBoundedThroughNotificationAndCaptureChurn) {
  sim_.attach(parsed(R"({"vendorId": 1, "productId": 2, "interfaces": [{}]})"));
  Json absent = serviceMatching(kDeviceClass);
  absent["idProduct"] = 3;
  auto device = sim_.getMatchingService(serviceMatching(kDeviceClass));
  auto interface = sim_.getMatchingService(serviceMatching(kInterfaceClass));
  std::shared_ptr<ArrivalNotification> standing;
  ASSERT_EQ(sim_.addMatchingNotification(port_, kFirstMatchNotification, absent, {}, &standing),
            kReturnSuccess);
  // Each pass drops its three objects at the end of the scope without calling destroy(). The next
  // capture open succeeds only because dropping the handle gives the device back.
  for (int k = 0; k < 3000; ++k) {
    std::shared_ptr<ArrivalNotification> notification;
    ASSERT_EQ(
        sim_.addMatchingNotification(port_, kFirstMatchNotification, absent, {}, &notification),
        kReturnSuccess);
    auto capture = sim_.openDevice(device, CaptureOption::kDeviceCapture, queue_, {});
    ASSERT_TRUE(capture.handle);
    auto held = sim_.openInterface(interface, queue_, {});
    ASSERT_TRUE(held.handle);
  }
  // The standing notification, and no more of those that went than the last cycle left.
  EXPECT_LE(sim_.trackedObjects(), 4u);
  EXPECT_EQ(sim_.tree()["devices"][0]["interfaces"][0]["interfaceHandles"], 0);
}

TEST_F(SimulatedHostTest, AttachAllAttachesEveryDeviceOrNone) {
  EXPECT_EQ(sim_.attachAll(parsed(R"([{"vendorId": 1, "productId": 2},
                                      {"vendorId": 1, "productId": 3, "name": 5}])")),
            "device 1: \"name\" is a text");
  // Neither location is taken on the host: the clash lies between two entries of the same list.
  // Device 0 is valid by itself and still must not stay attached.
  EXPECT_EQ(sim_.attachAll(parsed(R"([{"vendorId": 1, "productId": 2, "location": 9},
                                      {"vendorId": 1, "productId": 3, "location": 9}])")),
            "device 1: a device is attached at that location already");
  EXPECT_EQ(sim_.tree()["devices"], Json::array());
  EXPECT_NE(sim_.attachAll(parsed(R"({"vendorId": 1, "productId": 2})")), "");

  // A device without a location never takes one that a later device of the list names.
  SimulatedUsbHost probe(clock_);
  // A separate host tells which location a device without one gets first; giving that location to
  // the second entry provokes the clash.
  uint32_t firstFree = probe.attach(parsed(R"({"vendorId": 1, "productId": 2})")).location;
  Json list = parsed(R"([{"vendorId": 1, "productId": 2}, {"vendorId": 1, "productId": 3}])");
  list[1]["location"] = firstFree;
  EXPECT_EQ(sim_.attachAll(list), "");
  Json devices = sim_.tree()["devices"];
  ASSERT_EQ(devices.size(), 2u);
  // Handing out locations strictly in list order would give `firstFree` to device 0 and leave
  // device 1 refused, so the named ones have to be set aside first.
  EXPECT_NE(devices[0]["location"], firstFree);
  EXPECT_EQ(devices[1]["location"], firstFree);
}

}  // namespace
}  // namespace tavik::usb::host
