/*
 * Tests the control commands and the loading of device files against a simulated host on a manual
 * clock. Commands go straight to runControlCommand, without a socket, and their effects are read
 * back through the host's tree and its search calls. The first fixture starts with one device at
 * location 7, which its commands refer to; the second starts with an empty bus and a temporary
 * file. Refused input is checked twice, for its error text and for leaving the bus as it was.
 */
#include "usb/host/sim_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/stderr_capture.h"

namespace tavik::usb::host {
namespace {

// A text that does not parse fails the test but does not stop it; the null value returned instead
// is then refused as a command.
Json parsed(const std::string& text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

class SimControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interface gives no number, so it takes its index, 0. That is why the cases below find
    // interface 0 and miss interface 1.
    Json reply = run(R"({"op": "attach", "device": {"vendorId": 1, "productId": 2, "location": 7,
                         "interfaces": [{"drivers": ["hid"]}]}})");
    ASSERT_EQ(reply["ok"], true) << reply;
  }
  Json run(const std::string& command) { return runControlCommand(sim_, parsed(command)); }

  // Declared before the host, which keeps a reference to it, so the clock is made first and
  // destroyed last.
  ManualClock clock_;
  SimulatedUsbHost sim_{clock_};
};

// A malformed command gets an error reply and changes nothing.
TEST_F(SimControlTest, AMalformedCommandIsAnsweredWithAnErrorAndChangesNothing) {
  // The error is matched as a part of the reply's text. Some numbers would become valid if cut to
  // 32 bits: 4294967297 would be pid 1, and 4294967296 would be interface 0, which exists.
  struct Case {
    const char* command;
    const char* error;
  } cases[] = {
      {"[]", "a command is an object with an \"op\""},
      {R"({"op": 5})", "a command is an object with an \"op\""},
      {R"({"op": "frobnicate", "location": 7})", "unknown command"},
      {R"({"op": "attach"})", "a device is described by an object"},
      {R"({"op": "attach", "device": {"vendorId": 1, "productId": 2, "name": 5}})",
       "\"name\" is a text"},
      {R"({"op": "attach", "device": {"vendorId": 1, "productId": 2, "location": 7}})",
       "a device is attached at that location already"},
      {R"({"op": "detach", "location": -7})", "\"location\" is required"},
      {R"({"op": "detach", "location": 8})", "no device at that location"},
      {R"({"op": "change", "location": 7})", "a change is an object"},
      {R"({"op": "change", "location": 7, "behaviour": {"detach": "bogus"}})", "\"detach\""},
      {R"({"op": "change", "location": 7, "behaviour": {"busySeconds": 1, "registered": 0}})",
       "\"registered\" is true or false"},
      {R"({"op": "change", "location": 7, "behaviour": {"interface": "0", "openError": "x"}})",
       "no such interface"},
      {R"({"op": "openClient", "location": 7, "pid": 0})", "\"pid\" is required"},
      {R"({"op": "openClient", "location": 7, "pid": 4294967297})", "\"pid\" is required"},
      {R"({"op": "openClient", "location": 7, "pid": 12, "name": 5})", "\"name\" is a text"},
      {R"({"op": "closeClient", "location": 7, "pid": "12"})", "\"pid\" is required"},
      {R"({"op": "closeClient", "location": 7, "pid": 12})", "no user client of that pid"},
      {R"({"op": "terminateInterface", "location": 7, "interface": 256})",
       "\"interface\" is required"},
      {R"({"op": "terminateInterface", "location": 7, "interface": 4294967296})",
       "\"interface\" is required"},
      {R"({"op": "terminateInterface", "location": 7, "interface": 1})", "no such interface"},
      {R"({"op": "scriptResults", "enumeration": "x"})", "\"enumeration\" is a result code"},
      {R"({"op": "scriptResults", "enumeration": 0, "notification": 1e300})",
       "\"notification\" is a result code"},
      {R"({"op": "scriptResults", "notification": 4294967296})", "\"notification\""},
  };
  // Taken once before the loop, so each case is compared with the untouched state and an effect of
  // an earlier one would show as well.
  Json before = sim_.tree();
  for (const auto& c : cases) {
    Json reply = run(c.command);
    EXPECT_EQ(reply["ok"], false) << c.command;
    EXPECT_THAT(reply.value("error", ""), ::testing::HasSubstr(c.error)) << c.command;
    EXPECT_EQ(sim_.tree(), before) << c.command;
  }
  // Neither result was scripted by the refused commands.
  std::unique_ptr<Iterator> services;
  // The tree does not show scripted results, so a search has to tell whether the enumeration
  // result is still success.
  EXPECT_EQ(sim_.getMatchingServices(serviceMatching(kDeviceClass), &services), kReturnSuccess);
}

// The steps share one device and build on each other: the client closed is the one just opened,
// and the interface is terminated last because the device has no other.
TEST_F(SimControlTest, WellFormedCommandsDoWhatTheySay) {
  EXPECT_EQ(run(R"({"op": "openClient", "location": 7, "pid": 12, "name": "engine"})"),
            Json({{"ok", true}}));
  EXPECT_EQ(sim_.tree()["devices"][0]["userClients"][0]["creator"], "pid 12, engine");
  EXPECT_EQ(run(R"({"op": "closeClient", "location": 7, "pid": 12})"), Json({{"ok", true}}));
  // Adding 2^32 to -536870212 gives 3758097084, which is the 0xE00002BC expected from the search.
  EXPECT_EQ(run(R"({"op": "scriptResults", "enumeration": -536870212})"), Json({{"ok", true}}));
  std::unique_ptr<Iterator> services;
  EXPECT_EQ(sim_.getMatchingServices(serviceMatching(kDeviceClass), &services), 0xE00002BCu);
  // Far more nanoseconds than the clock can count, so this passes only because the host cuts long
  // durations down to a limit.
  EXPECT_EQ(run(R"({"op": "change", "location": 7, "behaviour": {"busySeconds": 1e300}})"),
            Json({{"ok", true}}));
  EXPECT_EQ(sim_.tree()["devices"][0]["busy"], true);
  EXPECT_EQ(run(R"({"op": "terminateInterface", "location": 7, "interface": 0})"),
            Json({{"ok", true}}));
  EXPECT_EQ(sim_.tree()["devices"][0]["interfaces"], Json::array());
}

Json locationsOf(const SimulatedUsbHost& sim) {
  Json tree = sim.tree();
  Json list = Json::array();
  for (const auto& d : tree["devices"]) list.push_back(d["location"]);
  return list;
}

// The process id in the file name keeps test processes that run at the same time apart, and the
// destructor removes the file after each test.
class DevicesFileTest : public ::testing::Test {
 protected:
  ~DevicesFileTest() override { ::unlink(path_.c_str()); }
  std::string write(const std::string& text) {
    // The stream is a temporary, so the text is flushed and the file closed before the path is
    // returned to a caller who reads it.
    std::ofstream(path_) << text;
    return path_;
  }
  Json locations() const { return locationsOf(sim_); }

  std::string path_ = "/tmp/tavik-devices-" + std::to_string(::getpid()) + ".json";
  ManualClock clock_;
  SimulatedUsbHost sim_{clock_};
};

TEST_F(DevicesFileTest, AFileHoldsOneDeviceAListOrAnObjectWithDevices) {
  struct Case {
    const char* text;
    Json locations;
  } cases[] = {
      {R"({"vendorId": 1, "productId": 2, "location": 5})", Json::array({5})},
      {R"([{"vendorId": 1, "productId": 2, "location": 5},
           {"vendorId": 1, "productId": 3, "location": 6}])",
       Json::array({5, 6})},
      {R"({"devices": [{"vendorId": 1, "productId": 2, "location": 6}]})", Json::array({6})},
      {R"({"devices": []})", Json::array()},
  };
  for (const auto& c : cases) {
    // A new host for each case, as locations 5 and 6 come up more than once and would be refused
    // on a shared one.
    SimulatedUsbHost sim(clock_);
    EXPECT_EQ(attachDevicesFromFile(sim, write(c.text)), "") << c.text;
    EXPECT_EQ(locationsOf(sim), c.locations) << c.text;
  }
}

// A file that is refused attaches none of its devices, and says what is wrong where.
TEST_F(DevicesFileTest, ARefusedFileAttachesNothing) {
  struct Case {
    const char* text;
    const char* error;  // after the path
  } cases[] = {
      {"{", ": not JSON"},
      {"5", ": no device, list of devices or {\"devices\": [...]}"},
      {R"({"devices": {"vendorId": 1}})", ": no device, list of devices or {\"devices\": [...]}"},
      {R"({"vendorId": 1, "productId": 2, "interfaces": [{"number": "x"}]})",
       ": device 0: interface 0: \"number\" is a whole number from 0 to 255"},
      {R"([{"vendorId": 1, "productId": 2}, {"vendorId": 1, "productId": 2, "busySeconds": "x"}])",
       ": device 1: \"busySeconds\" is a number of seconds, 0 or more"},
  };
  // All cases can share one host because none may attach anything. The last one has a well-formed
  // device 0 before the bad device 1, and shows that the good one is held back too.
  for (const auto& c : cases) {
    EXPECT_EQ(attachDevicesFromFile(sim_, write(c.text)), path_ + c.error) << c.text;
    EXPECT_EQ(locations(), Json::array()) << c.text;
  }
  EXPECT_EQ(attachDevicesFromFile(sim_, "/nonexistent/devices.json"),
            "cannot read /nonexistent/devices.json");
  // This source has no end, so the call returns only because the read is bounded.
  EXPECT_EQ(attachDevicesFromFile(sim_, "/dev/zero"), "/dev/zero: larger than 4 MiB");
}

// At start a refused file is a log line; the daemon's host runs on without the devices.
TEST_F(DevicesFileTest, TheDaemonsHostLogsARefusedFile) {
  write(R"({"vendorId": 1, "productId": 2, "name": 5})");
  tavik::testing::StderrCapture captured;
  // The null control path leaves the control socket out, so the log line can come only from the
  // file.
  DaemonUsbHost host(path_.c_str(), nullptr);
  captured.stop();
  EXPECT_THAT(captured.text(),
              ::testing::HasSubstr("usb simulator: " + path_ + ": device 0: \"name\" is a text\n"));
  EXPECT_EQ(host.tree()["devices"], Json::array());
}

}  // namespace
}  // namespace tavik::usb::host
