// USB capture through the real daemon: devices plugged and unplugged on the simulated host
// through its control socket, captured through the client socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/json.h"
#include "harness/client.h"
#include "harness/daemon_process.h"
#include "harness/namespaces.h"

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;

// The device that the tests plug in. Vendor, product and serial give the key 1452:4776:A1B2 by
// which the daemon reports and logs it, and the location is what a detach command names, so the
// literals in the tests must change together with this text.
constexpr const char* kDevice =
    R"({"vendorId": 1452, "productId": 4776, "serial": "A1B2", "location": 336592896,
        "interfaces": [{"class": 255}, {"class": 3}]})";

// Text that does not parse becomes a JSON string holding that text, so a bad reply fails the
// caller's comparison and shows up in the failure message.
Json parsed(const std::string& text) {
  auto json = parseJson(text);
  return json ? *json : Json("<not json: " + text + ">");
}

class UsbCaptureTest : public ::testing::Test {
 protected:
  // The console user is set before the daemon starts, and both sockets are waited for because the
  // tests use them right away. A failed assertion here keeps the test body from running.
  void SetUp() override {
    TAVIK_REQUIRE_NAMESPACES();
    setConsoleUser(kConsoleUid);
    control_ = dir_ / "usb-control.sock";
    daemon_ = DaemonProcess::start({.env = {"TAVIK_SIM_USB_CONTROL=" + control_}});
    ASSERT_TRUE(daemon_->waitForSocket(kClientSocket)) << daemon_->output();
    ASSERT_TRUE(daemon_->waitForSocket(control_)) << daemon_->output();
  }
  // One command on the control socket, as root; its reply.
  Json control(const Json& command) {
    int fd = connectTo(control_);
    if (fd < 0) return Json("<no control socket>");
    std::string line = compactText(command) + "\n";
    EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // Closes only the sending direction: the other side sees the end of the command while the
    // reply can still arrive on the same connection.
    shutdown(fd, SHUT_WR);
    std::string reply = readToEnd(fd);
    close(fd);
    return parsed(reply);
  }
  // A request as one line, whatever line breaks its text has.
  Json ask(std::string json) {
    // JSON allows a raw line break only between tokens, so a space in its place leaves the
    // request's meaning unchanged.
    for (char& c : json) {
      if (c == '\n') c = ' ';
    }
    return parsed(request(json, kConsoleUid));
  }
  Json list() { return ask(R"({"v": 1, "op": "list"})"); }

  // Members are destroyed in reverse order, so the daemon's handle goes before the directory that
  // holds its control socket.
  TempDir dir_;
  std::string control_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(UsbCaptureTest, ACapturedDeviceIsLostWhenUnpluggedAndCapturedAgainWhenItComesBack) {
  struct stat st {};
  ASSERT_EQ(stat(control_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  Json attached = control({{"op", "attach"}, {"device", parsed(kDevice)}});
  ASSERT_EQ(attached["ok"], true) << attached;
  EXPECT_EQ(attached["location"], 336592896);

  EXPECT_EQ(ask(R"({"v": 1, "op": "capture", "vendorId": 1452, "productId": 4776,
                    "serial": "A1B2"})"),
            Json({{"ok", true}}));
  EXPECT_EQ(list()["captured"], Json::array({"1452:4776:A1B2"}));
  EXPECT_EQ(list()["held"], Json::array({"1452:4776:A1B2"}));
  // The tree comes from the simulated host, so it checks the capture apart from what the daemon
  // tells its clients.
  Json tree = control({{"op", "tree"}});
  EXPECT_EQ(tree["devices"][0]["captureHandle"], true) << tree;
  EXPECT_EQ(tree["devices"][0]["interfaces"][0]["interfaceHandles"], 1) << tree;

  ASSERT_EQ(control({{"op", "detach"}, {"location", 336592896}})["ok"], true);
  // The log line is awaited before the lists are read, so the checks do not depend on how soon the
  // daemon notices the unplugging.
  ASSERT_TRUE(daemon_->waitForOutput("1452:4776:A1B2 terminated; waiting for it to come back"))
      << daemon_->output();
  EXPECT_EQ(list()["lost"], Json::array({"1452:4776:A1B2"}));
  EXPECT_EQ(list()["captured"], Json::array());

  // No second capture request is sent: plugging in the same device must be enough.
  ASSERT_EQ(control({{"op", "attach"}, {"device", parsed(kDevice)}})["ok"], true);
  ASSERT_TRUE(daemon_->waitForOutput(" (re-capture)")) << daemon_->output();
  EXPECT_EQ(list()["captured"], Json::array({"1452:4776:A1B2"}));
  EXPECT_EQ(list()["lost"], Json::array());
}

TEST_F(UsbCaptureTest, AnExactCaptureIsReleasedWhenItsOwnerIsKilled) {
  ASSERT_EQ(control({{"op", "attach"}, {"device", parsed(kDevice)}})["ok"], true);
  pid_t owner = fork();
  ASSERT_GE(owner, 0);
  // The child stands in for the owner and must never return into the test code; the loop keeps it
  // waiting even if a handled signal ends one pause.
  if (owner == 0) {
    for (;;) pause();
  }
  Json reply = ask(R"({"v": 1, "op": "captureExact", "vendorId": 1452, "productId": 4776,
                       "serial": "A1B2", "location": 336592896, "owner": "vm-1", "pid": )" +
                   std::to_string(owner) + "}");
  EXPECT_EQ(reply, Json({{"ok", true}}));
  EXPECT_EQ(list()["captured"], Json::array({"1452:4776:A1B2"}));

  kill(owner, SIGKILL);
  // Reaps the child, which would otherwise stay a zombie that still holds its pid.
  waitpid(owner, nullptr, 0);
  // The log is matched in two pieces because the text between the pid and the closing words is not
  // known to the test.
  ASSERT_TRUE(daemon_->waitForOutput("1452:4776:A1B2: owner " + std::to_string(owner) + ":"))
      << daemon_->output();
  EXPECT_TRUE(daemon_->waitForOutput(" (pid:start) exited; released")) << daemon_->output();
  Json report = list();
  EXPECT_EQ(report["captured"], Json::array());
  EXPECT_EQ(report["held"], Json::array());
  // The device is still plugged in, so the tree lists it, now without a capture handle.
  EXPECT_EQ(control({{"op", "tree"}})["devices"][0]["captureHandle"], false);
}

// The access to a captured device follows the console, as logind's does: on a seat switch it
// leaves the user whose request made the capture and goes to the new console user, and a
// re-capture after a replug gives it by the same rule.
TEST_F(UsbCaptureTest, TheAccessToACapturedDeviceFollowsTheUserAtTheConsole) {
  ASSERT_EQ(control({{"op", "attach"}, {"device", parsed(kDevice)}})["ok"], true);
  EXPECT_EQ(ask(R"({"v": 1, "op": "capture", "vendorId": 1452, "productId": 4776,
                    "serial": "A1B2"})"),
            Json({{"ok", true}}));
  // Asks the simulated host anew at each call, so every check sees the present state.
  auto accessFor = [&] { return control({{"op", "tree"}})["devices"][0]["accessFor"]; };
  EXPECT_EQ(accessFor(), kConsoleUid);

  setConsoleUser(kOtherUid);
  // The uids are written out in this text while the other checks use kConsoleUid and kOtherUid; a
  // change to those constants must be repeated here.
  EXPECT_TRUE(
      daemon_->waitForOutput("1452:4776:A1B2: access to the device moves from uid 4242 "
                             "to uid 4343 (who is served now)"))
      << daemon_->output();
  EXPECT_EQ(accessFor(), kOtherUid);

  ASSERT_EQ(control({{"op", "detach"}, {"location", 336592896}})["ok"], true);
  ASSERT_TRUE(daemon_->waitForOutput("1452:4776:A1B2 terminated; waiting for it to come back"))
      << daemon_->output();
  ASSERT_EQ(control({{"op", "attach"}, {"device", parsed(kDevice)}})["ok"], true);
  ASSERT_TRUE(daemon_->waitForOutput(" (re-capture)")) << daemon_->output();
  EXPECT_EQ(accessFor(), kOtherUid);
}

}  // namespace
}  // namespace tavik::testing
