// The daemon's life as a service: one daemon per socket, and the clean stop on SIGTERM/SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "core/json.h"
#include "harness/client.h"
#include "harness/console_requests.h"
#include "harness/daemon_process.h"
#include "harness/engines.h"
#include "harness/namespaces.h"

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;

Json list() {
  return consoleCall({{"v", 1}, {"op", "list"}});
}

// The TAP devices of this network namespace.
std::vector<std::string> tapDevices() {
  std::vector<std::string> taps;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    if (std::filesystem::exists(e.path() / "tun_flags")) taps.push_back(e.path().filename());
  }
  return taps;
}

TEST(OneDaemon, ASecondDaemonOnTheSocketRefusesAndTouchesNothing) {
  TAVIK_REQUIRE_NAMESPACES();
  setConsoleUser(kConsoleUid);
  TempDir dir;
  std::string control = dir / "usb-control.sock";
  auto first = DaemonProcess::start({.env = {"TAVIK_SIM_USB_CONTROL=" + control}});
  ASSERT_TRUE(first->waitForSocket(kClientSocket)) << first->output();
  ASSERT_TRUE(first->waitForSocket(control)) << first->output();
  auto inode = std::filesystem::status(kClientSocket).type();

  auto second = DaemonProcess::start({.env = {"TAVIK_SIM_USB_CONTROL=" + control}});
  EXPECT_EQ(second->waitExit(), 1);
  EXPECT_NE(second->output().find("tavik-usb-helper: another daemon is serving "
                                  "/var/run/tavik-usb-helper.sock; not starting\n"),
            std::string::npos)
      << second->output();
  // The first still owns its socket and its simulated host's control socket, and answers.
  EXPECT_TRUE(isListening(kClientSocket));
  EXPECT_TRUE(isListening(control));
  EXPECT_EQ(std::filesystem::status(kClientSocket).type(), inode);
  EXPECT_EQ(list()["ok"], true);
  EXPECT_TRUE(first->running());
  // The probe left as a polite client does: no failed write in the first daemon's log.
  EXPECT_EQ(first->output().find("write:"), std::string::npos) << first->output();
}

TEST(OneDaemon, TheSocketOfAKilledDaemonIsReplaced) {
  TAVIK_REQUIRE_NAMESPACES();
  setConsoleUser(kConsoleUid);
  {
    auto killed = DaemonProcess::start();
    ASSERT_TRUE(killed->waitForSocket(kClientSocket)) << killed->output();
    ::kill(killed->pid(), SIGKILL);
    killed->waitExit();
  }
  ASSERT_TRUE(std::filesystem::exists(kClientSocket));  // what SIGKILL leaves
  auto daemon = DaemonProcess::start();
  ASSERT_TRUE(daemon->waitForSocket(kClientSocket)) << daemon->output();
  EXPECT_EQ(list()["ok"], true);
  EXPECT_EQ(daemon->output().find("another daemon"), std::string::npos) << daemon->output();
}

TEST(OneDaemon, ASocketPassedByTheServiceManagerIsServedAsItIs) {
  TAVIK_REQUIRE_NAMESPACES();
  setConsoleUser(kConsoleUid);
  // systemd-socket-activate listens, as systemd does for the socket unit, and on the first
  // connection runs the daemon with the listening socket passed (LISTEN_FDS).
  const char* activate = "/usr/bin/systemd-socket-activate";
  if (::access(activate, X_OK) != 0) GTEST_SKIP() << activate << " is missing";
  auto daemon =
      DaemonProcess::start({.binary = activate, .args = {"-l", kClientSocket, daemonBinary()}});
  ASSERT_TRUE(daemon->waitForSocket(kClientSocket)) << daemon->output();
  ::chmod(kClientSocket, 0666);  // as SocketMode= does
  struct stat before {};
  ASSERT_EQ(::stat(kClientSocket, &before), 0);
  EXPECT_EQ(list()["ok"], true) << daemon->output();
  ASSERT_TRUE(daemon->waitForOutput("serving the user at the console")) << daemon->output();
  // The daemon took the socket it was given: no probe of its own, the same file, and its
  // clients served.
  struct stat after {};
  ASSERT_EQ(::stat(kClientSocket, &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(list()["protocol"], 3);
  EXPECT_EQ(daemon->output().find("another daemon"), std::string::npos) << daemon->output();
  // A stop leaves the socket file to whoever made it.
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_EQ(daemon->waitExit(), 0) << daemon->output();
  EXPECT_TRUE(std::filesystem::exists(kClientSocket));
}

constexpr const char* kKeyboard =
    R"({"vendorId": 1452, "productId": 591, "serial": "KB0001", "location": 336592896,
        "interfaces": [{"class": 3, "drivers": ["usbhid"]}]})";
constexpr const char* kCamera =
    R"({"vendorId": 1200, "productId": 1029, "serial": "CAM42", "location": 337641472,
        "interfaces": [{"class": 6, "drivers": ["usb-storage"]}]})";

class CleanStop : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    TAVIK_REQUIRE_NAMESPACES();
    setConsoleUser(kConsoleUid);
    control_ = dir_ / "usb-control.sock";
    daemon_ = DaemonProcess::start({.env = {"TAVIK_SIM_USB_CONTROL=" + control_}});
    ASSERT_TRUE(daemon_->waitForSocket(kClientSocket)) << daemon_->output();
    ASSERT_TRUE(daemon_->waitForSocket(control_)) << daemon_->output();
  }
  Json control(const Json& command) {
    auto reply = parseJson(exchangeLine(control_, compactText(command)));
    return reply ? *reply : Json();
  }

  TempDir dir_;
  std::string control_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_P(CleanStop, EndsSessionsGivesDevicesBackRemovesTheSocketAndExits0) {
  for (const char* device : {kKeyboard, kCamera}) {
    ASSERT_EQ(control({{"op", "attach"}, {"device", *parseJson(device)}})["ok"], true);
  }
  ASSERT_EQ(consoleCall({{"v", 1},
                         {"op", "capture"},
                         {"vendorId", 1452},
                         {"productId", 591},
                         {"serial", "KB0001"}}),
            Json({{"ok", true}}));
  ASSERT_EQ(consoleCall({{"v", 1},
                         {"op", "capture"},
                         {"vendorId", 1200},
                         {"productId", 1029},
                         {"serial", "CAM42"}}),
            Json({{"ok", true}}));
  const std::string ids[] = {"6F9619FF-8B86-D011-B42D-00C04FC964F1",
                             "6F9619FF-8B86-D011-B42D-00C04FC964F2"};
  std::vector<std::string> sockets;
  for (const auto& id : ids) {
    Json started = startSharedSession(id);
    ASSERT_EQ(started["ok"], true) << started;
    sockets.push_back(started["socket"]);
  }
  Engines engines(sockets);
  ASSERT_TRUE(eventually([] { return connectedSessions() == 2; }));
  ASSERT_TRUE(engines.send(3));
  // The stop may come only once the daemon has the frames: what is still in an engine's socket
  // when the session ends is not the daemon's to count.
  Json list;
  ASSERT_TRUE(eventually([&] {
    list = consoleCall({{"v", 1}, {"op", "vmnet.list"}});
    if (list["sessions"].size() != 2) return false;
    for (const auto& session : list["sessions"]) {
      if (session["fromGuest"] != 3) return false;
    }
    return true;
  })) << list;
  ASSERT_EQ(tapDevices().size(), 2u);
  Json tree = control({{"op", "tree"}});
  ASSERT_EQ(tree["devices"][0]["captureHandle"], true) << tree;

  auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(daemon_->pid(), GetParam()), 0);
  auto status = daemon_->waitExit(15s);
  auto took = std::chrono::steady_clock::now() - asked;
  std::string out = daemon_->output();
  ASSERT_EQ(status, 0) << out;
  EXPECT_LT(took, 5s) << out;

  std::string signal = GetParam() == SIGTERM ? "SIGTERM" : "SIGINT";
  EXPECT_NE(out.find("tavik-usb-helper: stopping on " + signal + "\n"), std::string::npos) << out;
  for (const auto& id : ids) {
    // The teardown's end line, with the frames the engine sent counted.
    EXPECT_TRUE(std::regex_search(out, std::regex("vmnet " + id +
                                                  ": session ended \\(daemon stopping\\); to "
                                                  "guest [0-9]+ \\(\\+[0-9]+ dropped\\), from "
                                                  "guest 3 ")))
        << out;
  }
  EXPECT_NE(out.find("1452:591:KB0001: released as the daemon stops\n"), std::string::npos) << out;
  EXPECT_NE(out.find("1200:1029:CAM42: released as the daemon stops\n"), std::string::npos) << out;
  // The last line says what the stop did.
  EXPECT_TRUE(out.ends_with("tavik-usb-helper: stopped (2 sessions ended, 2 devices released)\n"))
      << out;
  EXPECT_FALSE(std::filesystem::exists(kClientSocket));
  EXPECT_EQ(tapDevices(), std::vector<std::string>());
  // Under the sanitizer builds: the stop, with every thread still running, raced on nothing.
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  for (const auto& id : ids) {
    EXPECT_FALSE(std::filesystem::exists("/var/run/tavik-vmnet/" + id + ".sock"));
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, CleanStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "TERM" : "INT"; });

TEST_F(CleanStop, ARequestInHandIsAnsweredBeforeTheStop) {
  // A console client that has sent half its line when the stop begins still gets its reply.
  std::string reply;
  std::thread client([&] {
    reply = runAs(kConsoleUid, [] {
      int c = connectTo(kClientSocket);
      ::send(c, R"({"v": 1, )", 9, MSG_NOSIGNAL);
      std::this_thread::sleep_for(600ms);
      ::send(c, "\"op\": \"list\"}\n", 14, MSG_NOSIGNAL);
      std::string r = readToEnd(c, 5s);
      ::close(c);
      return r;
    });
  });
  std::this_thread::sleep_for(300ms);
  ::kill(daemon_->pid(), SIGTERM);
  client.join();
  auto answer = parseJson(reply);
  ASSERT_TRUE(answer) << reply;
  EXPECT_EQ((*answer)["ok"], true) << reply;
  EXPECT_EQ(daemon_->waitExit(10s), 0) << daemon_->output();
  // New connections are refused once it has stopped accepting.
  EXPECT_FALSE(isListening(kClientSocket));
}

}  // namespace
}  // namespace tavik::testing
