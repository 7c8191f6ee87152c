// A restart that running VMs do not notice: sessions kept in a service manager's descriptor
// store across a SIGTERM with TAVIK_KEEP_ON_STOP=1 and across SIGKILL, with a stand-in for
// systemd's side of the store.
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

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "harness/client.h"
#include "harness/console_requests.h"
#include "harness/daemon_process.h"
#include "harness/namespaces.h"
#include "harness/stand_in_service_manager.h"

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVmId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr const char* kRecord = "/run/tavik-usb-helper/carried.json";
constexpr uint16_t kTestEtherType = 0x88b5;  // local experimental

std::string frameOf(const std::string& text) {
  std::string f(6, '\xff');
  f += std::string("\x02\x00\x00\x00\x00\x09", 6);
  f += static_cast<char>(kTestEtherType >> 8);
  f += static_cast<char>(kTestEtherType & 0xff);
  f += text;
  f.resize(60, '\0');
  return f;
}

// A listening socket at the path, as the socket unit makes it.
int activationSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The engine's side: a connection to the session socket made by the console user (in a child,
// which hands it over), read and written here frame by frame.
class Engine {
 public:
  explicit Engine(const std::string& socketPath) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(kConsoleUid) != 0 || ::setuid(kConsoleUid) != 0) ::_exit(1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
      char byte = 'e';
      iovec part{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof fd);
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
      ::_exit(::sendmsg(pair[1], &message, 0) == 1 ? 0 : 3);
    }
    ::close(pair[1]);
    char byte;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) == 1 && CMSG_FIRSTHDR(&message)) {
      std::memcpy(&fd_, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof fd_);
    }
    ::close(pair[0]);
    ::waitpid(child, nullptr, 0);
  }
  ~Engine() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Whether the daemon's side of the connection ends within the timeout (what waits is skipped).
  bool ends(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(fd_, buffer, sizeof buffer) <= 0) return true;
    }
    return false;
  }

  bool send(const std::string& text) {
    std::string frame = frameOf(text);
    uint32_t length = htonl(static_cast<uint32_t>(frame.size()));
    std::string bytes(reinterpret_cast<const char*>(&length), 4);
    bytes += frame;
    return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // The texts of the test frames that come within the timeout, in order, read frame by frame:
  // a stream cut or joined in the middle of a frame shows as a bad length or a lost text.
  std::vector<std::string> receive(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::vector<std::string> texts;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (texts.size() < count && std::chrono::steady_clock::now() < end) {
      uint32_t length = 0;
      if (!readExactly(reinterpret_cast<char*>(&length), 4, end)) break;
      length = ntohl(length);
      if (length == 0 || length > 65536) {
        texts.push_back("bad length");
        break;
      }
      std::string frame(length, '\0');
      if (!readExactly(frame.data(), length, end)) break;
      if (frame.size() > 14 && static_cast<uint8_t>(frame[12]) == (kTestEtherType >> 8) &&
          static_cast<uint8_t>(frame[13]) == (kTestEtherType & 0xff)) {
        texts.push_back(frame.substr(14).c_str());
      }
    }
    return texts;
  }

 private:
  bool readExactly(char* to, size_t n, std::chrono::steady_clock::time_point end) {
    while (n > 0) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t got = ::read(fd_, to, n);
      if (got <= 0) return false;
      to += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
};

// A packet socket on the shared bridge: the network's side of the session.
class BridgeSide {
 public:
  explicit BridgeSide(const std::string& bridge)
      : fd_(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kTestEtherType))) {
    index_ = static_cast<int>(::if_nametoindex(bridge.c_str()));
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(kTestEtherType);
    address.sll_ifindex = index_;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~BridgeSide() { ::close(fd_); }

  bool send(const std::string& text) {
    std::string frame = frameOf(text);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = index_;
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xff, 6);
    return ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(frame.size());
  }
  // The texts of the test frames that reach the bridge within the timeout, in order.
  std::vector<std::string> receive(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::vector<std::string> texts;
    auto end = std::chrono::steady_clock::now() + timeout;
    char buffer[2048];
    while (texts.size() < count && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 14) texts.push_back(std::string(buffer + 14, static_cast<size_t>(n) - 14).c_str());
    }
    return texts;
  }

 private:
  int fd_;
  int index_ = 0;
};

std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i) texts.push_back(prefix + std::to_string(i));
  return texts;
}

std::vector<std::string> tapDevices() {
  std::vector<std::string> taps;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    if (std::filesystem::exists(e.path() / "tun_flags")) taps.push_back(e.path().filename());
  }
  return taps;
}

Json onlySession() {
  Json sessions = consoleCall({{"v", 1}, {"op", "vmnet.list"}}).value("sessions", Json::array());
  return sessions.size() == 1 ? sessions[0] : Json();
}

class CarriedRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVIK_REQUIRE_NAMESPACES();
    setConsoleUser(kConsoleUid);
    activation_ = activationSocket(kClientSocket);
    ASSERT_GE(activation_, 0);
  }
  void TearDown() override {
    if (activation_ >= 0) ::close(activation_);
    // Under the sanitizer builds: the hold, the take-back and the relays raced on nothing.
    for (const auto* daemon : {first_.get(), second_.get()}) {
      if (daemon == nullptr) continue;
      EXPECT_EQ(daemon->output().find("Sanitizer"), std::string::npos) << daemon->output();
    }
  }

  std::unique_ptr<DaemonProcess> startDaemon() {
    manager_.clearMessages();
    auto daemon = DaemonProcess::start({.env = {"TAVIK_KEEP_ON_STOP=1",
                                                manager_.notifySocketSetting()},
                                        .passed = manager_.passed(activation_)});
    EXPECT_TRUE(manager_.waitForMessage("READY=1")) << daemon->output();
    return daemon;
  }

  // A daemon with one shared session whose engine has moved frames both ways; the engine and
  // the bridge's side are the test's.
  void startWithAConnectedSession() {
    first_ = startDaemon();
    Json started = startSharedSession(kVmId);
    ASSERT_EQ(started["ok"], true) << started << first_->output();
    engine_ = std::make_unique<Engine>(started["socket"].get<std::string>());
    ASSERT_TRUE(engine_->ok());
    ASSERT_TRUE(eventually([] { return connectedSessions() == 1; })) << first_->output();
    bridge_ = std::make_unique<BridgeSide>("tavik0");
    for (const auto& text : numbered("up", 10)) ASSERT_TRUE(engine_->send(text));
    EXPECT_EQ(bridge_->receive(10), numbered("up", 10));
    for (const auto& text : numbered("down", 10)) ASSERT_TRUE(bridge_->send(text));
    EXPECT_EQ(engine_->receive(10), numbered("down", 10));
    ASSERT_TRUE(eventually([&] { return manager_.storedNames().size() == 3; }))
        << ::testing::PrintToString(manager_.storedNames());
  }

  // Frames both ways while no daemon runs; after the restart each arrives once, whole, in order.
  void framesCrossTheGap() {
    for (const auto& text : numbered("gap-up", 5)) ASSERT_TRUE(engine_->send(text));
    for (const auto& text : numbered("gap-down", 5)) ASSERT_TRUE(bridge_->send(text));
    auto second = startDaemon();
    ASSERT_TRUE(second->waitForOutput("taken back from the last run: 1 vmnet sessions\n"))
        << second->output();
    EXPECT_EQ(bridge_->receive(5), numbered("gap-up", 5));
    EXPECT_EQ(engine_->receive(5), numbered("gap-down", 5));
    for (const auto& text : numbered("after", 3)) ASSERT_TRUE(engine_->send(text));
    EXPECT_EQ(bridge_->receive(3), numbered("after", 3));

    Json session = onlySession();
    EXPECT_EQ(session["id"], kVmId);
    EXPECT_EQ(session["connected"], true);
    EXPECT_GE(session["fromGuest"].get<uint64_t>(), 18u) << session;
    EXPECT_GE(session["toGuest"].get<uint64_t>(), 15u) << session;
    EXPECT_GE(session["seconds"].get<double>(), secondsBefore_) << session;
    // The engine never connected anew: the connection of the first run relays.
    EXPECT_EQ(second->output().find(": engine connected ("), std::string::npos) << second->output();
    EXPECT_EQ(tapDevices().size(), 1u);
    second_ = std::move(second);
  }

  StandInServiceManager manager_;
  int activation_ = -1;
  std::unique_ptr<DaemonProcess> first_, second_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<BridgeSide> bridge_;
  double secondsBefore_ = 0;
};

TEST_F(CarriedRestart, ATermKeepsTheSessionAndItsEngineConnectionForTheNextRun) {
  startWithAConnectedSession();
  secondsBefore_ = onlySession()["seconds"].get<double>();
  ASSERT_EQ(::kill(first_->pid(), SIGTERM), 0);
  EXPECT_EQ(first_->waitExit(), 0);
  EXPECT_NE(first_->output().find("stopped, keeping 1 sessions for the next run (0 sessions "
                                  "ended, 0 devices released)"),
            std::string::npos)
      << first_->output();
  EXPECT_EQ(first_->output().find("session ended"), std::string::npos) << first_->output();
  EXPECT_EQ(tapDevices().size(), 1u);  // the manager's copy keeps it
  framesCrossTheGap();
}

TEST_F(CarriedRestart, AKilledDaemonsSessionIsTakenBackByTheRestartedOne) {
  startWithAConnectedSession();
  // The record follows the counters within a second.
  std::this_thread::sleep_for(1500ms);
  secondsBefore_ = onlySession()["seconds"].get<double>();
  ASSERT_EQ(::kill(first_->pid(), SIGKILL), 0);
  first_->waitExit();
  framesCrossTheGap();
}

TEST_F(CarriedRestart, WithoutTheSettingATermEndsEverythingAsBefore) {
  auto daemon = DaemonProcess::start(
      {.env = {manager_.notifySocketSetting()}, .passed = manager_.passed(activation_)});
  ASSERT_TRUE(manager_.waitForMessage("READY=1")) << daemon->output();
  Json started = startSharedSession(kVmId);
  ASSERT_EQ(started["ok"], true) << started;
  Engine engine(started["socket"].get<std::string>());
  ASSERT_TRUE(eventually([] { return connectedSessions() == 1; }));
  EXPECT_TRUE(manager_.storedNames().empty());
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_EQ(daemon->waitExit(), 0);
  EXPECT_NE(daemon->output().find("stopped (1 sessions ended, 0 devices released)"),
            std::string::npos)
      << daemon->output();
  EXPECT_TRUE(tapDevices().empty());
  EXPECT_FALSE(std::filesystem::exists(kRecord));
}

// What the next start finds broken; it starts clean, says so, and gives everything back.
struct Broken {
  const char* name;
  void (*breakIt)();
  const char* said;
};

void cutTheRecord() {
  std::filesystem::resize_file(kRecord, std::filesystem::file_size(kRecord) / 2);
}
void giveTheRecordAnUnknownFormat() {
  std::ifstream in(kRecord);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  in.close();
  auto at = text.find("\"format\":1");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 10, "\"format\":99");
  std::ofstream(kRecord, std::ios::trunc) << text;
}
void removeTheInterface() {
  for (const auto& tap : tapDevices()) {
    ASSERT_EQ(std::system(("ip link delete dev " + tap).c_str()), 0);
  }
}

class BrokenCarry : public CarriedRestart, public ::testing::WithParamInterface<Broken> {};

TEST_P(BrokenCarry, TheNextStartBeginsCleanAndSaysSo) {
  startWithAConnectedSession();
  ASSERT_EQ(::kill(first_->pid(), SIGTERM), 0);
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
  EXPECT_TRUE(eventually([] { return tapDevices().empty(); }));
  EXPECT_TRUE(engine_->ends(5s));
  // The start goes on serving: a new session starts at once.
  EXPECT_EQ(startSharedSession(kVmId)["ok"], true);
}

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

}  // namespace
}  // namespace tavik::testing
