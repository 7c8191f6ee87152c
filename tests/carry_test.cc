// A restart that running VMs do not notice: sessions and captures kept in a service manager's
// descriptor store and the state record across a SIGTERM with TAVIK_KEEP_ON_STOP=1 and across
// SIGKILL, with a stand-in for systemd's side of the store. Captures are on the simulated USB
// host, whose bus is made anew with each run: there a carry is the record applied again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "harness/client.h"
#include "harness/console_requests.h"
#include "harness/daemon_process.h"
#include "harness/namespaces.h"
#include "harness/session_peers.h"
#include "harness/stand_in_service_manager.h"

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVmId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr const char* kRecord = "/run/tavik-usb-helper/carried.json";
// numbered("up", 3) gives up0, up1, up2. Comparing a received list with it as a whole checks
// count, content and order at once, so a lost, doubled or swapped frame fails the test.
std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i) texts.push_back(prefix + std::to_string(i));
  return texts;
}

// The kernel gives only TUN/TAP interfaces a tun_flags attribute, so bridges, veth ends and
// macvtap devices are not counted here.
std::vector<std::string> tapDevices() {
  std::vector<std::string> taps;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    if (std::filesystem::exists(e.path() / "tun_flags")) taps.push_back(e.path().filename());
  }
  return taps;
}

// Null stands for "not exactly one": no session and two sessions both give it, as does a reply
// without a "sessions" key. A test that expects null therefore relies on having started at most
// one.
Json onlySession() {
  Json sessions = consoleCall({{"v", 1}, {"op", "vmnet.list"}}).value("sessions", Json::array());
  return sessions.size() == 1 ? sessions[0] : Json();
}

// Shared by all suites here. The start methods use ASSERT, which returns only from the method it
// stands in; a failure there does not by itself stop the test that called it.
class CarriedRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVIK_REQUIRE_NAMESPACES();
    setConsoleUser(kConsoleUid);
    // Made once per test and passed to each daemon the test starts, so the listening socket does
    // not close between two runs.
    activation_ = activationSocket(kClientSocket);
    ASSERT_GE(activation_, 0);
  }
  void TearDown() override {
    // Still -1 when SetUp was skipped before the socket was made.
    if (activation_ >= 0) ::close(activation_);
    // Under the sanitizer builds: the hold, the take-back and the relays raced on nothing.
    for (const auto* daemon : {first_.get(), second_.get()}) {
      // Null for a run the test never started, or when the test was skipped.
      if (daemon == nullptr) continue;
      EXPECT_EQ(daemon->output().find("Sanitizer"), std::string::npos) << daemon->output();
    }
  }

  std::unique_ptr<DaemonProcess> startDaemon(std::vector<std::string> env = {}) {
    // The READY=1 of an earlier run would otherwise satisfy the wait below before the new daemon
    // is up.
    manager_.clearMessages();
    env.push_back("TAVIK_KEEP_ON_STOP=1");
    env.push_back(manager_.notifySocketSetting());
    auto daemon = DaemonProcess::start({.env = env, .passed = manager_.passed(activation_)});
    // EXPECT, not ASSERT: a fatal assertion returns without a value and so cannot stand in a
    // method that returns one. The caller gets the daemon even when it never became ready.
    EXPECT_TRUE(manager_.waitForMessage("READY=1")) << daemon->output();
    return daemon;
  }

  // A daemon with one shared session whose engine has moved frames both ways; the engine and
  // the bridge's side are the test's.
  void startWithAConnectedSession() {
    // The order matters: the session's reply names the socket the engine connects to, the daemon
    // must count that connection before frames are sent, and the store must be full before the
    // caller may stop the daemon.
    first_ = startDaemon();
    Json started = startSharedSession(kVmId);
    ASSERT_EQ(started["ok"], true) << started << first_->output();
    engine_ = std::make_unique<FrameEngine>(started["socket"].get<std::string>());
    ASSERT_TRUE(engine_->ok());
    ASSERT_TRUE(eventually([] { return connectedSessions() == 1; })) << first_->output();
    bridge_ = std::make_unique<BridgeSide>("tavik0");
    // These ten frames each way are the base of the totals that framesCrossTheGap checks after the
    // restart.
    for (const auto& text : numbered("up", 10)) ASSERT_TRUE(engine_->send(text));
    EXPECT_EQ(bridge_->receive(10), numbered("up", 10));
    for (const auto& text : numbered("down", 10)) ASSERT_TRUE(bridge_->send(text));
    EXPECT_EQ(engine_->receive(10), numbered("down", 10));
    // The entries arrive in the store on their own time. A signal sent before all three are there
    // would test a session only partly stored.
    ASSERT_TRUE(eventually([&] { return manager_.storedNames().size() == 3; }))
        << ::testing::PrintToString(manager_.storedNames());
  }

  // Frames both ways while no daemon runs; after the restart each arrives once, whole, in order.
  void framesCrossTheGap() {
    // Nobody reads these yet. They wait in the kernel, in the engine's socket and the TAP device's
    // queue, which stay open through the manager's copies of the descriptors.
    for (const auto& text : numbered("gap-up", 5)) ASSERT_TRUE(engine_->send(text));
    for (const auto& text : numbered("gap-down", 5)) ASSERT_TRUE(bridge_->send(text));
    auto second = startDaemon();
    ASSERT_TRUE(second->waitForOutput("taken back from the last run: 1 vmnet sessions\n"))
        << second->output();
    EXPECT_EQ(bridge_->receive(5), numbered("gap-up", 5));
    EXPECT_EQ(engine_->receive(5), numbered("gap-down", 5));
    // Shows that the relay goes on with new traffic and did not merely empty what had queued up in
    // the gap.
    for (const auto& text : numbered("after", 3)) ASSERT_TRUE(engine_->send(text));
    EXPECT_EQ(bridge_->receive(3), numbered("after", 3));

    Json session = onlySession();
    EXPECT_EQ(session["id"], kVmId);
    EXPECT_EQ(session["connected"], true);
    // The counters go on from the first run: 10 before, 5 in the gap and 3 after make 18 from the
    // guest; 10 and 5 make 15 to it. Counted from zero by the second run, these frames would give
    // only 8 and 5.
    EXPECT_GE(session["fromGuest"].get<uint64_t>(), 18u) << session;
    EXPECT_GE(session["toGuest"].get<uint64_t>(), 15u) << session;
    // The caller must set secondsBefore_ while the first daemon still answers. Left at 0, this
    // would hold for any session.
    EXPECT_GE(session["seconds"].get<double>(), secondsBefore_) << session;
    // The engine never connected anew: the connection of the first run relays.
    EXPECT_EQ(second->output().find(": engine connected ("), std::string::npos) << second->output();
    // Exactly one: the device was taken back, with no second one made beside it.
    EXPECT_EQ(tapDevices().size(), 1u);
    // Moved into the fixture so that the daemon lives on after this method and TearDown looks
    // through its output too.
    second_ = std::move(second);
  }

  // Declared before the daemons and so destroyed after them: members go in reverse order, and the
  // manager is there for as long as a daemon may talk to it.
  StandInServiceManager manager_;
  int activation_ = -1;
  std::unique_ptr<DaemonProcess> first_, second_;
  std::unique_ptr<FrameEngine> engine_;
  std::unique_ptr<BridgeSide> bridge_;
  // Age of the session as the first run last reported it; the second run must not report less.
  double secondsBefore_ = 0;
};

TEST_F(CarriedRestart, ATermKeepsTheSessionAndItsEngineConnectionForTheNextRun) {
  startWithAConnectedSession();
  // Read before the signal, since afterwards no daemon is there to answer the console call.
  secondsBefore_ = onlySession()["seconds"].get<double>();
  ASSERT_EQ(::kill(first_->pid(), SIGTERM), 0);
  EXPECT_EQ(first_->waitExit(), 0);
  EXPECT_NE(first_->output().find("stopped, keeping 1 sessions for the next run (0 sessions "
                                  "ended, 0 devices released)"),
            std::string::npos)
      << first_->output();
  EXPECT_EQ(first_->output().find("session ended"), std::string::npos) << first_->output();
  // The stand-in has no bus to say whether this is a restart: the setting decides.
  EXPECT_NE(first_->output().find("cannot tell a restart from a stop ("), std::string::npos)
      << first_->output();
  EXPECT_EQ(tapDevices().size(), 1u);  // the manager's copy keeps it
  framesCrossTheGap();
}

TEST_F(CarriedRestart, AKilledDaemonsSessionIsTakenBackByTheRestartedOne) {
  startWithAConnectedSession();
  // The record follows the counters within a second.
  std::this_thread::sleep_for(1500ms);
  secondsBefore_ = onlySession()["seconds"].get<double>();
  // SIGKILL leaves the daemon no chance to run its stop path, so the next run has only what was
  // stored and recorded while this one was working.
  ASSERT_EQ(::kill(first_->pid(), SIGKILL), 0);
  // The result is not compared, as a process killed by a signal has no exit status of its own. The
  // wait still matters: the second daemon must not start beside the first.
  first_->waitExit();
  framesCrossTheGap();
}

TEST_F(CarriedRestart, ASessionWhoseEngineStopsInTheMiddleOfAFrameIsEndedNotKeptCut) {
  startWithAConnectedSession();
  // The first 20 bytes of a frame, and no more: the next run would read its stream from the
  // middle of a frame.
  std::string frame = testFrameOf("half");
  // A frame on this stream is preceded by its length, 4 bytes in network order. The length
  // announces the whole frame while only 16 of its bytes follow, 4 + 16 = 20 in all. The frame
  // must be longer than 16 bytes, or it would arrive complete and the session would be one to
  // keep.
  uint32_t length = htonl(static_cast<uint32_t>(frame.size()));
  std::string bytes(reinterpret_cast<const char*>(&length), 4);
  bytes += frame.substr(0, 16);
  // Written straight to the descriptor, to put part of a frame on the stream. The comparison also
  // catches a short write, which would cut the frame at some other place.
  ASSERT_EQ(::write(engine_->fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Time for the daemon to read the part sent, so that the stop finds it with a frame begun rather
  // than with bytes still waiting in the socket.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::kill(first_->pid(), SIGTERM), 0);
  EXPECT_EQ(first_->waitExit(), 0);
  std::string out = first_->output();
  EXPECT_NE(out.find("session ended (daemon stopping)"), std::string::npos) << out;
  EXPECT_NE(out.find("stopped, keeping 0 sessions for the next run (1 sessions ended"),
            std::string::npos)
      << out;
  EXPECT_TRUE(engine_->ends(5s));
  // Nothing is left for the next run to take.
  EXPECT_TRUE(eventually([&] { return manager_.storedNames().empty(); }))
      << ::testing::PrintToString(manager_.storedNames());
  // The next run is started as well, to show that neither the store nor the record still speaks of
  // the ended session.
  second_ = startDaemon();
  EXPECT_TRUE(second_->waitForOutput("taken back from the last run: 0 vmnet sessions\n"))
      << second_->output();
  EXPECT_TRUE(onlySession().is_null());
}

TEST_F(CarriedRestart, WithoutTheSettingATermEndsEverythingAsBefore) {
  // Started directly because startDaemon always adds TAVIK_KEEP_ON_STOP=1. The manager's socket is
  // still given, so the missing setting is the only difference.
  auto daemon = DaemonProcess::start(
      {.env = {manager_.notifySocketSetting()}, .passed = manager_.passed(activation_)});
  ASSERT_TRUE(manager_.waitForMessage("READY=1")) << daemon->output();
  Json started = startSharedSession(kVmId);
  ASSERT_EQ(started["ok"], true) << started;
  FrameEngine engine(started["socket"].get<std::string>());
  ASSERT_TRUE(eventually([] { return connectedSessions() == 1; }));
  // Checked while a session is connected: without the setting nothing is put into the store, even
  // with a manager there to take it.
  EXPECT_TRUE(manager_.storedNames().empty());
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_EQ(daemon->waitExit(), 0);
  EXPECT_NE(daemon->output().find("stopped (1 sessions ended, 0 devices released)"),
            std::string::npos)
      << daemon->output();
  // With no copy of its descriptor in the store, the TAP device goes when the daemon does.
  EXPECT_TRUE(tapDevices().empty());
  EXPECT_FALSE(std::filesystem::exists(kRecord));
}

// What the next start finds broken; it starts clean, says so, and gives everything back.
struct Broken {
  // Becomes the last part of the test's name, where googletest takes only letters, digits and
  // underscores.
  const char* name;
  // Runs after the first daemon has exited and before the second starts.
  void (*breakIt)();
  // Text the second daemon must print when it meets the damage.
  const char* said;
};

// Half of a JSON object lacks at least its closing brace, so the cut text cannot parse, whatever
// the record holds.
void cutTheRecord() {
  std::filesystem::resize_file(kRecord, std::filesystem::file_size(kRecord) / 2);
}
void giveTheRecordAnUnknownFormat() {
  std::ifstream in(kRecord);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Closed before the same file is opened again for writing below.
  in.close();
  auto at = text.find("\"format\":1");
  // Depends on the record being written without a space after the colon. A miss has to stop here,
  // because replace throws when given npos as its position.
  ASSERT_NE(at, std::string::npos) << text;
  // The 10 characters are the whole of "format":1 with its quotes. The result is still valid JSON,
  // so the start must refuse it for its format and not as text it cannot read.
  text.replace(at, 10, "\"format\":99");
  // The unnamed stream is closed at the end of the statement, so the whole text is in the file
  // before the next daemon reads it.
  std::ofstream(kRecord, std::ios::trunc) << text;
}
// Leaves the record and the store as they are: the next run finds a session described and its
// descriptors passed, but no interface behind them. The names are collected before the first
// deletion, so the directory is not walked while it changes.
void removeTheInterface() {
  for (const auto& tap : tapDevices()) {
    ASSERT_EQ(std::system(("ip link delete dev " + tap).c_str()), 0);
  }
}

// A bridged session on a plain NIC has a macvtap device, whose link outlives its queue: the
// queue is kept as a TAP device is, and the device goes with the session (or, when the next
// run cannot take it back, at that start).
class CarriedMacvtap : public CarriedRestart {
 protected:
  void SetUp() override {
    CarriedRestart::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that method; without this
    // check the lines below would still run, possibly outside a namespace of the test's own.
    if (IsSkipped() || HasFatalFailure()) return;
    // nic0 stands in for the host's NIC; nic1, its peer, for the network beyond it.
    ASSERT_EQ(std::system("ip link add nic0 type veth peer name nic1 && ip link set nic0 up && "
                          "ip link set nic1 up"),
              0);
  }
  // Goes one step further than startWithAConnectedSession: it also stops the daemon, so a test
  // that calls it goes on in the gap, with the device still there and no daemon running.
  void startWithABridgedSession() {
    first_ = startDaemon();
    Json started = consoleCall({{"v", 1},
                                {"op", "vmnet.start"},
                                {"id", kVmId},
                                {"mode", "bridged"},
                                {"mac", "02:00:00:00:00:09"},
                                {"interface", "nic0"}});
    ASSERT_EQ(started["ok"], true) << started << first_->output();
    // Only a macvtap interface has this entry in sysfs, so it shows which kind of device the
    // session got and not just that one of this name exists.
    ASSERT_TRUE(std::filesystem::exists("/sys/class/net/tvkm0/macvtap"));
    engine_ = std::make_unique<FrameEngine>(started["socket"].get<std::string>());
    ASSERT_TRUE(eventually([] { return connectedSessions() == 1; })) << first_->output();
    // Frames that leave through nic0 come out at its veth peer, so the test reads and sends on
    // nic1.
    bridge_ = std::make_unique<BridgeSide>("nic1");
    for (const auto& text : numbered("up", 5)) ASSERT_TRUE(engine_->send(text));
    EXPECT_EQ(bridge_->receive(5), numbered("up", 5));
    for (const auto& text : numbered("down", 5)) ASSERT_TRUE(bridge_->send(text));
    EXPECT_EQ(engine_->receive(5), numbered("down", 5));
    ASSERT_TRUE(eventually([&] { return manager_.storedNames().size() == 3; }))
        << ::testing::PrintToString(manager_.storedNames());
    ASSERT_EQ(::kill(first_->pid(), SIGTERM), 0);
    EXPECT_EQ(first_->waitExit(), 0);
    EXPECT_NE(first_->output().find("stopped, keeping 1 sessions for the next run (0 sessions "
                                    "ended"),
              std::string::npos)
        << first_->output();
    EXPECT_TRUE(std::filesystem::exists("/sys/class/net/tvkm0"));
  }
};

TEST_F(CarriedMacvtap, ABridgedSessionOnAMacvtapDeviceGoesOnAcrossAKeptTerm) {
  startWithABridgedSession();
  for (const auto& text : numbered("gap-up", 5)) ASSERT_TRUE(engine_->send(text));
  for (const auto& text : numbered("gap-down", 5)) ASSERT_TRUE(bridge_->send(text));
  second_ = startDaemon();
  ASSERT_TRUE(second_->waitForOutput("taken back from the last run: 1 vmnet sessions\n"))
      << second_->output();
  EXPECT_TRUE(
      second_->waitForOutput("taken back from the last run (bridged on nic0, engine "
                             "connected)"))
      << second_->output();
  EXPECT_EQ(bridge_->receive(5), numbered("gap-up", 5));
  EXPECT_EQ(engine_->receive(5), numbered("gap-down", 5));
  for (const auto& text : numbered("after", 3)) ASSERT_TRUE(engine_->send(text));
  EXPECT_EQ(bridge_->receive(3), numbered("after", 3));
  Json session = onlySession();
  EXPECT_EQ(session["interface"], "nic0") << session;
  // 5 before the stop, 5 in the gap and 3 after make 13; a count begun anew would reach only 8
  // with these frames.
  EXPECT_GE(session["fromGuest"].get<uint64_t>(), 13u) << session;
  EXPECT_EQ(second_->output().find(": engine connected ("), std::string::npos) << second_->output();

  // The session's end takes the device with it, as for a session of this run.
  EXPECT_EQ(consoleCall({{"v", 1}, {"op", "vmnet.stop"}, {"id", kVmId}})["ok"], true);
  EXPECT_TRUE(eventually([] { return !std::filesystem::exists("/sys/class/net/tvkm0"); }));
}

// The cut record leaves nothing to rebuild the session from, and dropping the stored queue does
// not remove the link. The device goes only if the daemon deletes it at its start.
TEST_F(CarriedMacvtap, AMacvtapDeviceThatCannotBeTakenBackIsRemovedAtTheStart) {
  startWithABridgedSession();
  cutTheRecord();
  second_ = startDaemon();
  EXPECT_TRUE(second_->waitForOutput(
      "the record of the last run cannot be taken (cut or not JSON); starting clean"))
      << second_->output();
  EXPECT_TRUE(eventually([] { return !std::filesystem::exists("/sys/class/net/tvkm0"); }));
  EXPECT_TRUE(onlySession().is_null());
}

// The base gives the daemons and peers, WithParamInterface gives GetParam(); each entry of the
// list below runs as a test with a fixture of its own.
class BrokenCarry : public CarriedRestart, public ::testing::WithParamInterface<Broken> {};

TEST_P(BrokenCarry, TheNextStartBeginsCleanAndSaysSo) {
  startWithAConnectedSession();
  ASSERT_EQ(::kill(first_->pid(), SIGTERM), 0);
  // The daemon must be gone before its record is touched, or it could still write the file after
  // the damage was done.
  ASSERT_EQ(first_->waitExit(), 0);
  GetParam().breakIt();

  second_ = startDaemon();
  DaemonProcess* second = second_.get();
  EXPECT_TRUE(second->waitForOutput(GetParam().said)) << second->output();
  EXPECT_TRUE(onlySession().is_null());
  // What the last run stored is given back, and with it the interface and the engine's
  // connection go: the engine sees its end.
  EXPECT_TRUE(eventually([&] { return manager_.storedNames().empty(); }))
      << ::testing::PrintToString(manager_.storedNames());
  manager_.emptyStore();
  // Without a descriptor to hold it, a TAP device disappears. In the InterfaceGone case it was
  // already deleted before the start.
  EXPECT_TRUE(eventually([] { return tapDevices().empty(); }));
  EXPECT_TRUE(engine_->ends(5s));
  // The start goes on serving: a new session starts at once.
  EXPECT_EQ(startSharedSession(kVmId)["ok"], true);
}

// The lambda names each case after its Broken entry, so a failure shows CutRecord, for example,
// and not an index.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenCarry,
    ::testing::Values(
        Broken{"CutRecord", cutTheRecord,
               "the record of the last run cannot be taken (cut or not JSON); starting clean"},
        Broken{"UnknownFormat", giveTheRecordAnUnknownFormat,
               "the record of the last run cannot be taken (format 99, which this daemon does "
               "not know); starting clean"},
        Broken{"InterfaceGone", removeTheInterface,
               "session ended (not taken back: its interface is gone); to guest"}),
    [](const auto& info) { return std::string(info.param.name); });

// Captures on the simulated host: its devices come from a file each run reads at start.
constexpr const char* kStanding = "1452:4776:A1B2";
// The daemon's key for a device is vendor, product and serial, in decimal and joined by colons. It
// must agree with what simDevice is given: 1452, 4777 and C3D4 make this one.
constexpr const char* kExact = "1452:4777:C3D4";
// simDeviceAt finds a device on the bus by these. Only the exact capture names a location in its
// request; the standing one goes by vendor, product and serial.
constexpr uint32_t kStandingAt = 336592896, kExactAt = 336658432;

Json simDevice(int product, const char* serial, uint32_t location) {
  return {{"vendorId", 1452},
          {"productId", product},
          {"serial", serial},
          {"location", location},
          {"interfaces", Json::array({{{"class", 255}}, {{"class", 3}}})}};
}

// An owner process for exact captures: waits to be killed; killed and reaped when it goes.
class Owner {
 public:
  Owner() {
    // The child stays in the loop below and never returns into the test program. pause returns
    // after a handled signal, hence the loop. If fork fails, pid_ is -1 and exit does nothing.
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~Owner() { exit(); }
  pid_t pid() const { return pid_; }
  // May be called more than once: a test ends the owner early and the destructor calls this again.
  // The guard is vital, since kill with 0 or -1 signals a whole group or every process it may
  // reach. The wait reaps the child; until then its pid would still exist as a zombie.
  void exit() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class CarriedCaptures : public CarriedRestart {
 protected:
  void SetUp() override {
    CarriedRestart::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Must be written before the first start, as the file is read then.
    plug(Json::array({simDevice(4776, "A1B2", kStandingAt), simDevice(4777, "C3D4", kExactAt)}));
  }
  // The devices the next run finds on its bus.
  void plug(const Json& devices) { std::ofstream(devicesFile_) << devices.dump(); }

  std::unique_ptr<DaemonProcess> startUsbDaemon() {
    auto daemon =
        startDaemon({"TAVIK_SIM_USB_DEVICES=" + devicesFile_, "TAVIK_SIM_USB_CONTROL=" + control_});
    // Being ready for the manager does not say that the simulated bus already takes commands, and
    // control() needs this socket.
    EXPECT_TRUE(daemon->waitForSocket(control_)) << daemon->output();
    return daemon;
  }
  Json ask(const Json& request) { return consoleCall(request); }
  Json list() { return ask({{"v", 1}, {"op", "list"}}); }
  Json control(const Json& command) {
    std::string text = exchangeLine(control_, compactText(command));
    auto reply = parseJson(text);
    // A reply that does not parse comes back as a JSON string holding the raw text, so that a
    // failed comparison prints what was received.
    return reply ? *reply : Json("<not json: " + text + ">");
  }
  Json simDeviceAt(uint32_t location) {
    Json tree = control({{"op", "tree"}});
    for (const auto& d : tree.value("devices", Json::array())) {
      if (d["location"] == location) return d;
    }
    // With no device at this location the whole tree is returned, so a failed check prints what is
    // on the bus.
    return tree;
  }
  // A standing capture and an exact one, owned by owner_, both held.
  void captureBoth() {
    first_ = startUsbDaemon();
    // Compared as a whole object: a capture that existed before would answer with "already" too,
    // so this also shows that the capture is new.
    ASSERT_EQ(ask({{"v", 1},
                   {"op", "capture"},
                   {"vendorId", 1452},
                   {"productId", 4776},
                   {"serial", "A1B2"}}),
              Json({{"ok", true}}))
        << first_->output();
    // Unlike the standing capture, this one is bound to a location and to the life of a process:
    // when that pid exits, the device is released.
    ASSERT_EQ(ask({{"v", 1},
                   {"op", "captureExact"},
                   {"vendorId", 1452},
                   {"productId", 4777},
                   {"serial", "C3D4"},
                   {"location", kExactAt},
                   {"owner", "vm-1"},
                   {"pid", owner_.pid()}}),
              Json({{"ok", true}}))
        << first_->output();
    EXPECT_EQ(list()["held"].size(), 2u);
  }
  // For tests that change something in the gap. It checks that both captures were kept, since a
  // release at the stop would make the checks after the restart meaningless.
  void stopKeeping() {
    ASSERT_EQ(::kill(first_->pid(), SIGTERM), 0);
    EXPECT_EQ(first_->waitExit(), 0);
    std::string out = first_->output();
    EXPECT_NE(out.find("usb: keeping 2 captures for the next run"), std::string::npos) << out;
    EXPECT_EQ(out.find("released as the daemon stops"), std::string::npos) << out;
  }

  // Declared before the two paths, whose initializers use it: members are initialized in the order
  // of declaration.
  TempDir dir_;
  std::string devicesFile_ = dir_ / "devices.json";
  std::string control_ = dir_ / "usb-control.sock";
  Owner owner_;
};

struct Restart {
  const char* name;
  // Sent to the first daemon; both signals must lead to the same state in the next run.
  int signal;
};

class CapturesAcrossARestart : public CarriedCaptures,
                               public ::testing::WithParamInterface<Restart> {};

TEST_P(CapturesAcrossARestart, StayCapturedHeldAndOwnedWithTheirAccessAndOwnerWatch) {
  captureBoth();
  ASSERT_EQ(::kill(first_->pid(), GetParam().signal), 0);
  // The exit status is not compared, because with SIGKILL there is none.
  first_->waitExit();
  EXPECT_EQ(first_->output().find("released as the daemon stops"), std::string::npos)
      << first_->output();

  second_ = startUsbDaemon();
  ASSERT_TRUE(second_->waitForOutput("taken back from the last run: 2 USB captures\n"))
      << second_->output();
  EXPECT_TRUE(second_->waitForOutput(std::string(kStanding) +
                                     ": capture taken back from the last run, interfaces held"));
  Json report = list();
  // The order of keys in the report is not part of what is tested. Sorted, 1452:4776 comes before
  // 1452:4777, which is the order of the expected arrays.
  auto sorted = [](Json keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  EXPECT_EQ(sorted(report["captured"]), Json::array({kStanding, kExact})) << report;
  EXPECT_EQ(sorted(report["held"]), Json::array({kStanding, kExact})) << report;
  EXPECT_EQ(report["lost"], Json::array()) << report;
  for (uint32_t at : {kStandingAt, kExactAt}) {
    Json device = simDeviceAt(at);
    EXPECT_EQ(device["captureHandle"], true) << device;
    EXPECT_EQ(device["accessFor"], kConsoleUid) << device;
    // The second run has a new bus, so this handle was opened by applying the record. Exactly 1
    // also rules out an interface opened twice.
    EXPECT_EQ(device["interfaces"][0]["interfaceHandles"], 1) << device;
  }
  // Still "already" for both: the registry holds them as before.
  EXPECT_EQ(ask({{"v", 1},
                 {"op", "capture"},
                 {"vendorId", 1452},
                 {"productId", 4776},
                 {"serial", "A1B2"}})["already"],
            true);

  // The owner is watched again: its exit releases its device.
  owner_.exit();
  // Waited for before the list is read, since the daemon notices the exit in its own time.
  ASSERT_TRUE(second_->waitForOutput(" (pid:start) exited; released")) << second_->output();
  EXPECT_EQ(list()["captured"], Json::array({kStanding}));
  EXPECT_EQ(simDeviceAt(kExactAt)["captureHandle"], false);
  // And the standing capture is released as any other.
  EXPECT_EQ(ask({{"v", 1},
                 {"op", "release"},
                 {"vendorId", 1452},
                 {"productId", 4776},
                 {"serial", "A1B2"}}),
            Json({{"ok", true}}));
  EXPECT_EQ(list()["captured"], Json::array());
  EXPECT_EQ(simDeviceAt(kStandingAt)["accessFor"], Json());
}

INSTANTIATE_TEST_SUITE_P(Cases, CapturesAcrossARestart,
                         ::testing::Values(Restart{"KeptTerm", SIGTERM}, Restart{"Kill", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CarriedCaptures, AnOwnerThatExitedWhileNoDaemonRanReleasesItsDeviceAtTheStart) {
  captureBoth();
  stopKeeping();
  // Copied first, because exit() sets the owner's pid to -1 and the expected message names the old
  // one.
  pid_t owner = owner_.pid();
  owner_.exit();
  second_ = startUsbDaemon();
  ASSERT_TRUE(
      second_->waitForOutput(std::string(kExact) + ": owner " + std::to_string(owner) + ":"))
      << second_->output();
  EXPECT_TRUE(second_->waitForOutput(" (pid:start) exited; released")) << second_->output();
  Json report = list();
  EXPECT_EQ(report["captured"], Json::array({kStanding})) << report;
  EXPECT_EQ(simDeviceAt(kExactAt)["captureHandle"], false);
}

TEST_F(CarriedCaptures, ADeviceUnpluggedWhileNoDaemonRanIsLostAndCapturedWhenItComesBack) {
  captureBoth();
  stopKeeping();
  // An empty list: the next run finds no devices on its bus at all.
  plug(Json::array());
  second_ = startUsbDaemon();
  ASSERT_TRUE(second_->waitForOutput(std::string(kStanding) +
                                     ": capture not taken back (device is gone)\n"))
      << second_->output();
  EXPECT_TRUE(second_->waitForOutput(std::string(kStanding) +
                                     " terminated; waiting for it to come back\n"));
  EXPECT_TRUE(second_->waitForOutput("taken back from the last run: 0 USB captures\n"));
  Json report = list();
  EXPECT_EQ(report["captured"], Json::array()) << report;
  // Only the standing capture waits as lost; the exact one is not listed, although its device is
  // gone as well.
  EXPECT_EQ(report["lost"], Json::array({kStanding})) << report;
  // The exact capture stays owned while its owner lives: "already", as for one that went away.
  EXPECT_EQ(ask({{"v", 1},
                 {"op", "capture"},
                 {"vendorId", 1452},
                 {"productId", 4777},
                 {"serial", "C3D4"}})["already"],
            true);

  // Attached through the control socket because the running daemon has already read its devices
  // file. No capture is requested afterwards: the daemon takes the device by itself.
  ASSERT_EQ(control({{"op", "attach"}, {"device", simDevice(4776, "A1B2", kStandingAt)}})["ok"],
            true);
  ASSERT_TRUE(second_->waitForOutput(" (re-capture)")) << second_->output();
  EXPECT_EQ(list()["captured"], Json::array({kStanding}));
}

TEST_F(CarriedCaptures, ACutRecordStartsCleanAndTheDevicesCanBeCapturedAgain) {
  captureBoth();
  stopKeeping();
  cutTheRecord();
  second_ = startUsbDaemon();
  ASSERT_TRUE(second_->waitForOutput(
      "the record of the last run cannot be taken (cut or not JSON); starting clean"))
      << second_->output();
  Json report = list();
  EXPECT_EQ(report["captured"], Json::array()) << report;
  EXPECT_EQ(report["lost"], Json::array()) << report;
  EXPECT_EQ(simDeviceAt(kStandingAt)["captureHandle"], false);
  // The reply is exactly ok, without "already", so nothing of the old capture is left in the
  // registry.
  EXPECT_EQ(ask({{"v", 1},
                 {"op", "capture"},
                 {"vendorId", 1452},
                 {"productId", 4776},
                 {"serial", "A1B2"}}),
            Json({{"ok", true}}));
}

TEST_F(CarriedCaptures, WithoutTheSettingATermReleasesEveryCaptureAsBefore) {
  // Not startUsbDaemon, which goes through startDaemon and would add TAVIK_KEEP_ON_STOP=1; the two
  // simulator settings are therefore given here by hand.
  auto daemon = DaemonProcess::start(
      {.env = {manager_.notifySocketSetting(), "TAVIK_SIM_USB_DEVICES=" + devicesFile_,
               "TAVIK_SIM_USB_CONTROL=" + control_},
       .passed = manager_.passed(activation_)});
  ASSERT_TRUE(manager_.waitForMessage("READY=1")) << daemon->output();
  ASSERT_EQ(ask({{"v", 1},
                 {"op", "capture"},
                 {"vendorId", 1452},
                 {"productId", 4776},
                 {"serial", "A1B2"}})["ok"],
            true);
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_EQ(daemon->waitExit(), 0);
  EXPECT_NE(daemon->output().find(std::string(kStanding) + ": released as the daemon stops"),
            std::string::npos)
      << daemon->output();
  EXPECT_FALSE(std::filesystem::exists(kRecord));
}
}  // namespace
}  // namespace tavik::testing
