// Hand-over sessions of the real daemon: a crafted engine, run as the console user, asks for
// "vmnet.attach", takes the device's descriptor from the reply (recvmsg) and moves frames with it
// as QEMU would (a virtio-net header before each frame), inside the test's private namespaces.
// The bridge's side is a packet socket of the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/json.h"
#include "harness/client.h"
#include "harness/daemon_process.h"
#include "harness/namespaces.h"
#include "harness/session_peers.h"
#include "harness/stand_in_service_manager.h"
#include "support/unix_socket.h"

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::string;

constexpr const char* kVm = "6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";
constexpr const char* kMac = "02:00:00:00:00:21";
const Bytes kMacBytes("\x02\x00\x00\x00\x00\x21", 6);
const Bytes kOtherMacBytes("\x02\x00\x00\x00\x00\x77", 6);
constexpr uint16_t kTestEtherType = 0x88b5;  // local experimental
constexpr size_t kVnetHeader = 10;           // struct virtio_net_hdr, the default size

Json attachRequest(const std::string& mode = "shared") {
  return {{"v", 1}, {"op", "vmnet.attach"}, {"id", kVm}, {"mode", mode}, {"mac", kMac}};
}

Json call(const Json& message, uid_t uid = kConsoleUid) {
  auto reply = parseJson(request(compactText(message), uid));
  return reply ? *reply : Json();
}

int run(const std::string& command) {
  return std::system(command.c_str());
}

bool deviceExists(const std::string& name) {
  return !name.empty() && std::filesystem::exists("/sys/class/net/" + name);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The devices of the daemon's naming now in being.
std::vector<std::string> ourDevices() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    std::string name = e.path().filename();
    if (name.starts_with("tvk")) names.push_back(name);
  }
  return names;
}

// A broadcast frame of the test's EtherType carrying the text.
Bytes testFrame(const std::string& text, const Bytes& source = kMacBytes) {
  Bytes f(6, '\xff');
  f += source;
  f += static_cast<char>(kTestEtherType >> 8);
  f += static_cast<char>(kTestEtherType & 0xff);
  f += text;
  if (f.size() < 60) f.resize(60, '\0');
  return f;
}

// What the reply carried: its line and the descriptor (-1 for none).
struct Attached {
  std::string reply;
  int fd = -1;
};

// Sends the request line and reads the reply, taking what descriptors came with it.
Attached attachOver(const std::string& line, int* descriptorsSeen = nullptr) {
  Attached got;
  int sock = connectTo(kClientSocket);
  if (sock < 0) return got;
  std::string out = line + "\n";
  if (::write(sock, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
    auto received = receiveWithDescriptors(sock);
    got.reply = received.bytes;
    for (int fd : received.descriptors) {
      if (got.fd < 0) {
        got.fd = fd;
      } else {
        ::close(fd);
      }
    }
    if (descriptorsSeen) *descriptorsSeen = static_cast<int>(received.descriptors.size());
  }
  ::close(sock);
  if (!got.reply.empty() && got.reply.back() == '\n') got.reply.pop_back();
  return got;
}

// An engine: a process of the console user (forked by the test) that attaches, reports the reply
// at once, then runs its body with the descriptor and reports what the body returns. It stays
// until the body returns, or until the test kills it.
class Engine {
 public:
  using Body = std::function<std::string(int fd, const std::string& reply)>;
  Engine(const Json& request, Body body, uid_t uid = kConsoleUid) {
    int replyPipe[2], resultPipe[2];
    if (::pipe2(replyPipe, O_CLOEXEC) != 0 || ::pipe2(resultPipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(replyPipe[0]);
      ::close(resultPipe[0]);
      ::setgroups(0, nullptr);
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
      int seen = 0;
      Attached got = attachOver(compactText(request), &seen);
      std::string line = got.reply + " " + std::to_string(seen) + "\n";
      (void)!::write(replyPipe[1], line.data(), line.size());
      ::close(replyPipe[1]);
      std::string out = body ? body(got.fd, got.reply) : std::string();
      (void)!::write(resultPipe[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(replyPipe[1]);
    ::close(resultPipe[1]);
    replyFd_ = replyPipe[0];
    resultFd_ = resultPipe[0];
  }
  ~Engine() {
    kill();
    if (replyFd_ >= 0) ::close(replyFd_);
    if (resultFd_ >= 0) ::close(resultFd_);
  }
  pid_t pid() const { return pid_; }
  // The reply as parsed JSON, and how many descriptors came with it.
  Json reply(int* descriptors = nullptr) {
    std::string text = readAll(replyFd_);
    auto space = text.rfind(' ');
    if (space == std::string::npos) return Json();
    if (descriptors) *descriptors = std::atoi(text.c_str() + space + 1);
    auto parsed = parseJson(text.substr(0, space));
    return parsed ? *parsed : Json();
  }
  std::string result() {
    std::string text = readAll(resultFd_);
    reap();
    return text;
  }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    reap();
  }

 private:
  static std::string readAll(int& fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    if (fd >= 0) ::close(fd);
    fd = -1;
    return text;
  }
  void reap() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int replyFd_ = -1, resultFd_ = -1;
};

// A body that holds the device until it is killed.
std::string holdForever(int, const std::string&) {
  for (;;) ::pause();
}

// Writes a frame as QEMU does with the header on: a zeroed virtio-net header first.
bool writeFrame(int fd, const Bytes& frame) {
  Bytes out(kVnetHeader, '\0');
  out += frame;
  return ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
}

// Reads frames (each after its virtio-net header) until one carries the text.
std::optional<Bytes> readFrame(int fd, const std::string& text, std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= static_cast<ssize_t>(kVnetHeader)) return std::nullopt;
    Bytes frame(buf + kVnetHeader, static_cast<size_t>(n) - kVnetHeader);
    if (frame.find(text) != Bytes::npos) return frame;
  }
  return std::nullopt;
}

using Peer = PacketPeer;

// The session of the list with the vm id; null when none.
Json listed(const std::string& id = kVm) {
  Json list = call({{"v", 1}, {"op", "vmnet.list"}});
  for (const auto& s : list["sessions"]) {
    if (s["id"] == id) return s;
  }
  return Json();
}

// TUNSETIFF on a new descriptor by the device's name, as a user who wants to attach to it: the
// errno, 0 when it attached.
int attachByName(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  int error = ::ioctl(fd, TUNSETIFF, &request) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// Why hand-over sessions cannot be tried here; empty when they can.
std::string handoverUnavailable() {
  if (!inPrivateNamespaces()) return "needs root and private namespaces";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  return sharedNetworkUnavailable();
}

class Handover : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = handoverUnavailable(); !why.empty()) GTEST_SKIP() << why;
    setConsoleUser(kConsoleUid);
    daemon_ = DaemonProcess::start();
    ASSERT_TRUE(daemon_->waitForSocket(kClientSocket)) << daemon_->output();
  }
  // Under the sanitizer builds: the hand-over, the watches and the teardowns raced on nothing.
  void TearDown() override {
    if (daemon_) {
      EXPECT_EQ(daemon_->output().find("Sanitizer"), std::string::npos) << daemon_->output();
    }
  }
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(Handover, TheEngineGetsItsSharedDeviceAndMovesFramesThroughItsPortFilter) {
  Engine engine(attachRequest(), [](int fd, const std::string&) -> std::string {
    if (fd < 0) return "no descriptor";
    ifreq request{};
    if (::ioctl(fd, TUNGETIFF, &request) != 0) return "TUNGETIFF: " + std::to_string(errno);
    int flags = request.ifr_flags & (IFF_TAP | IFF_NO_PI | IFF_VNET_HDR | IFF_TUN);
    if (flags != (IFF_TAP | IFF_NO_PI | IFF_VNET_HDR)) return "flags " + std::to_string(flags);
    int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
    if (mode != O_RDWR) return "not read-write";
    // Until the test answers: another MAC's frame, which the port's filter drops, then the
    // guest's own.
    for (int round = 0; round < 100; ++round) {
      if (!writeFrame(fd, testFrame("forged", kOtherMacBytes)) ||
          !writeFrame(fd, testFrame("from the guest"))) {
        return "write " + std::to_string(errno);
      }
      if (auto in = readFrame(fd, "to the guest", 100ms)) return *in;
    }
    return "nothing";
  });
  int descriptors = 0;
  Json reply = engine.reply(&descriptors);
  ASSERT_EQ(reply["ok"], true) << reply << daemon_->output();
  EXPECT_EQ(descriptors, 1);
  EXPECT_EQ(reply["id"], kVm);
  EXPECT_EQ(reply["mac"], kMac);
  EXPECT_EQ(reply["mtu"], 1500);
  ASSERT_TRUE(reply["interface"].is_string());
  std::string device = reply["interface"];
  EXPECT_TRUE(device.starts_with("tvk")) << device;
  EXPECT_EQ(reply.size(), 5u) << reply;
  // A port of the shared bridge, owned by root.
  EXPECT_EQ(std::filesystem::read_symlink("/sys/class/net/" + device + "/brport/bridge").filename(),
            "tavik0");
  EXPECT_EQ(fileText("/sys/class/net/" + device + "/owner"), "0\n");

  Peer bridge("tavik0");  // the shared bridge is made with the first shared device
  ASSERT_TRUE(bridge.ok());
  auto fromGuest = bridge.receive("from the guest", 10s);
  ASSERT_TRUE(fromGuest) << daemon_->output();
  EXPECT_EQ(*fromGuest, testFrame("from the guest"));
  EXPECT_FALSE(bridge.receive("forged", 500ms));
  ASSERT_TRUE(bridge.send(testFrame("to the guest", kOtherMacBytes)));
  EXPECT_EQ(engine.result(), testFrame("to the guest", kOtherMacBytes));

  // The engine has exited: its session ends and its device goes.
  EXPECT_TRUE(
      daemon_->waitForOutput(std::string("vmnet ") + kVm + ": session ended (its engine exited)"))
      << daemon_->output();
  EXPECT_TRUE(eventually([&] { return !deviceExists(device); }));
  EXPECT_TRUE(listed().is_null());
}

TEST_F(Handover, TheListShowsTheSessionWithTheDevicesCountsAndStopRemovesTheDevice) {
  Engine engine(attachRequest(), [](int fd, const std::string&) -> std::string {
    for (int i = 0; i < 3; ++i) writeFrame(fd, testFrame("counted"));
    writeFrame(fd, testFrame("forged", kOtherMacBytes));
    // Stopped by the test: the descriptor no longer names a device.
    auto end = std::chrono::steady_clock::now() + 10s;
    char buf[2048];
    while (std::chrono::steady_clock::now() < end) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno != EAGAIN) return "read: " + std::string(std::strerror(errno));
      std::this_thread::sleep_for(10ms);
    }
    return "still readable";
  });
  Json reply = engine.reply();
  ASSERT_EQ(reply["ok"], true) << reply << daemon_->output();
  std::string device = reply["interface"];

  Json session;
  ASSERT_TRUE(eventually([&] {
    session = listed();
    // The device counts the forged frame as received; its port's filter counts it as refused.
    return session.is_object() && session["fromGuest"] == 4 && session["fromGuestDropped"] == 1;
  })) << session
      << daemon_->output();
  EXPECT_EQ(session["socket"], nullptr);
  EXPECT_EQ(session["connected"], true);
  EXPECT_EQ(session["mode"], "shared");
  EXPECT_EQ(session["mac"], kMac);
  EXPECT_EQ(session["interface"], nullptr);
  EXPECT_EQ(session.size(), 12u) << session;
  // Frames to the guest are the device's too.
  Peer bridge("tavik0");
  ASSERT_TRUE(bridge.ok());
  uint64_t before = session["toGuest"];
  ASSERT_TRUE(bridge.send(testFrame("to the guest", kOtherMacBytes)));
  ASSERT_TRUE(bridge.send(testFrame("to the guest", kOtherMacBytes)));
  EXPECT_TRUE(eventually([&] { return listed()["toGuest"].get<uint64_t>() >= before + 2; }))
      << listed();

  EXPECT_EQ(call({{"v", 1}, {"op", "vmnet.stop"}, {"id", kVm}}),
            (Json{{"ok", true}, {"stopped", 1}}));
  EXPECT_FALSE(deviceExists(device));
  EXPECT_TRUE(daemon_->waitForOutput("session ended (stopped by the core); to guest "));
  EXPECT_TRUE(daemon_->waitForOutput("from guest 4 (+1 dropped)\n")) << daemon_->output();
  EXPECT_TRUE(listed().is_null());
  EXPECT_TRUE(engine.result().starts_with("read: ")) << daemon_->output();
}

TEST_F(Handover, AKilledEngineEndsItsSessionEvenWhenItMadeTheDevicePersistentAndItsOwn) {
  Engine engine(attachRequest(), [](int fd, const std::string&) -> std::string {
    // Both work for the holder without privilege; neither may keep the device past the session.
    if (::ioctl(fd, TUNSETPERSIST, 1) != 0) return "TUNSETPERSIST: " + std::to_string(errno);
    if (::ioctl(fd, TUNSETOWNER, ::getuid()) != 0) return "TUNSETOWNER: " + std::to_string(errno);
    for (;;) ::pause();
  });
  Json reply = engine.reply();
  ASSERT_EQ(reply["ok"], true) << reply << daemon_->output();
  std::string device = reply["interface"];
  ASSERT_TRUE(eventually([&] {
    return fileText("/sys/class/net/" + device + "/owner") == std::to_string(kConsoleUid) + "\n";
  })) << fileText("/sys/class/net/" + device + "/owner");
  // Persistent too (IFF_PERSIST in its flags), as the engine asked.
  EXPECT_NE(
      std::stoul(fileText("/sys/class/net/" + device + "/tun_flags"), nullptr, 16) & IFF_PERSIST,
      0u);
  // The user cannot attach by name while the daemon holds the device.
  std::string byName = runAs(kConsoleUid, [&] { return std::to_string(attachByName(device)); });
  EXPECT_EQ(byName, std::to_string(EBUSY));

  engine.kill();
  EXPECT_TRUE(
      daemon_->waitForOutput(std::string("vmnet ") + kVm + ": session ended (its engine exited)"))
      << daemon_->output();
  EXPECT_TRUE(eventually([&] { return !deviceExists(device); })) << daemon_->output();
  // Nor afterwards: the name names nothing of the user's.
  byName = runAs(kConsoleUid, [&] {
    int e = attachByName(device);
    return std::string(e == 0 ? "attached" : "refused");
  });
  EXPECT_EQ(byName, "refused");
  EXPECT_TRUE(ourDevices().empty());
  EXPECT_TRUE(listed().is_null());
}

// QEMU runs its network helper as a child (or a grandchild through /bin/sh): the helper names
// QEMU, and the session lives as long as QEMU does, not the helper.
TEST_F(Handover, TheSessionFollowsTheEnginePidTheHelperNames) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t qemu = ::fork();
  if (qemu == 0) {
    ::setgroups(0, nullptr);
    if (::setgid(kConsoleUid) != 0 || ::setuid(kConsoleUid) != 0) ::_exit(126);
    pid_t helper = ::fork();
    if (helper == 0) {
      Json asked = attachRequest();
      asked["pid"] = ::getppid();
      Attached got = attachOver(compactText(asked));
      std::string line = got.reply + "\n";
      (void)!::write(ready[1], line.data(), line.size());
      ::_exit(0);  // the helper's copy of the descriptor goes with it
    }
    ::waitpid(helper, nullptr, 0);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  std::string line;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(ready[0]);
  auto reply = parseJson(line);
  ASSERT_TRUE(reply && (*reply)["ok"] == true) << line << daemon_->output();
  std::string device = (*reply)["interface"];
  std::this_thread::sleep_for(300ms);  // the helper has gone meanwhile
  EXPECT_TRUE(deviceExists(device));
  EXPECT_TRUE(listed().is_object()) << call({{"v", 1}, {"op", "vmnet.list"}});

  ::kill(qemu, SIGKILL);
  ::waitpid(qemu, nullptr, 0);
  EXPECT_TRUE(daemon_->waitForOutput("session ended (its engine exited)")) << daemon_->output();
  EXPECT_TRUE(eventually([&] { return !deviceExists(device); }));
}

TEST_F(Handover, EveryRefusalIsAnErrorWithoutDescriptorOrTrace) {
  ASSERT_EQ(run("ip link add brtest type bridge && ip link set brtest up"), 0);
  struct Case {
    const char* what;
    Json change;  // merged into a good request; a null value removes the key
    std::string error;
  };
  const Case cases[] = {
      {"bad id", {{"id", "not-a-uuid"}}, "bad vm id"},
      {"bad mode", {{"mode", "nat"}}, "bad mode"},
      {"bad mac", {{"mac", "02:00:00:00:00"}}, "bad mac"},
      {"upper-case mac", {{"mac", "02:00:00:00:00:AA"}}, "bad mac"},
      {"unknown bridge",
       {{"mode", "bridged"}, {"interface", "nosuch"}},
       "interface cannot be bridged"},
      {"not admitted",
       {{"mode", "bridged"}, {"interface", "brtest"}},
       "interface cannot be bridged"},
      {"bridged without interface", {{"mode", "bridged"}}, "interface cannot be bridged"},
      {"the shared bridge",
       {{"mode", "bridged"}, {"interface", "tavik0"}},
       "interface cannot be bridged"},
      {"init as engine", {{"pid", 1}}, "bad pid"},
      {"negative pid", {{"pid", -5}}, "bad pid"},
      {"text pid", {{"pid", "1"}}, "bad pid"},
      {"root's process", {{"pid", static_cast<int>(::getpid())}}, "bad pid"},
  };
  for (const auto& c : cases) {
    Json asked = attachRequest();
    for (const auto& [key, value] : c.change.items()) asked[key] = value;
    std::string text = compactText(asked);
    std::string got = runAs(kConsoleUid, [&] {
      int seen = 0;
      Attached a = attachOver(text, &seen);
      if (a.fd >= 0) ::close(a.fd);
      return a.reply + " " + std::to_string(seen);
    });
    EXPECT_EQ(got, compactText(errorReply(c.error)) + " 0") << c.what;
  }
  // A process of the user that is not the requester's ancestor.
  Engine stranger(Json(), holdForever);
  Json asked = attachRequest();
  asked["pid"] = stranger.pid();
  EXPECT_EQ(call(asked), errorReply("bad pid"));
  // Another user than the console's is refused as for every request.
  std::string other = runAs(kOtherUid, [] {
    int seen = 0;
    Attached a = attachOver(compactText(attachRequest()), &seen);
    return a.reply + " " + std::to_string(seen);
  });
  EXPECT_EQ(other, compactText(errorReply("not console user")) + " 0");

  EXPECT_TRUE(ourDevices().empty());
  EXPECT_TRUE(std::filesystem::is_empty("/sys/class/net/brtest/brif"));
  EXPECT_EQ(call({{"v", 1}, {"op", "vmnet.list"}})["sessions"], Json::array());
}

TEST_F(Handover, WithoutIdOrMacTheDaemonMakesThemTheMacTheSameForOneId) {
  Json asked = {{"v", 1}, {"op", "vmnet.attach"}, {"mode", "shared"}};
  Engine first(asked, holdForever);
  Json one = first.reply();
  ASSERT_EQ(one["ok"], true) << one << daemon_->output();
  ASSERT_TRUE(one["id"].is_string());
  EXPECT_EQ(one["id"].get<std::string>().size(), 36u);
  std::string mac = one["mac"];
  ASSERT_EQ(mac.size(), 17u);
  int firstOctet = std::stoi(mac.substr(0, 2), nullptr, 16);
  EXPECT_EQ(firstOctet & 0x03, 0x02) << mac;  // locally administered, unicast
  Engine second(asked, holdForever);
  EXPECT_NE(second.reply()["id"], one["id"]);

  // The same id again (replacing the first session) gets the same MAC.
  first.kill();
  ASSERT_TRUE(daemon_->waitForOutput("session ended (its engine exited)"));
  asked["id"] = one["id"];
  Engine again(asked, holdForever);
  Json three = again.reply();
  EXPECT_EQ(three["mac"], mac) << three;
}

// Netlink's RTM_NEWLINK on the device, as the user: the errno of the kernel's answer (0: done).
int setLinkAs(const std::string& device, uint16_t attribute, const Bytes& value) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return errno;
  struct {
    nlmsghdr header;
    ifinfomsg info;
    char attributes[64];
  } message{};
  message.header.nlmsg_type = RTM_NEWLINK;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  message.info.ifi_family = AF_UNSPEC;
  message.info.ifi_index = static_cast<int>(::if_nametoindex(device.c_str()));
  auto* a = reinterpret_cast<rtattr*>(message.attributes);
  a->rta_type = attribute;
  a->rta_len = static_cast<uint16_t>(RTA_LENGTH(value.size()));
  std::memcpy(RTA_DATA(a), value.data(), value.size());
  message.header.nlmsg_len =
      static_cast<uint32_t>(NLMSG_LENGTH(sizeof(ifinfomsg)) + RTA_ALIGN(a->rta_len));
  int error = EIO;
  if (::send(fd, &message, message.header.nlmsg_len, 0) >= 0) {
    char reply[4096];
    ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(reply);
    if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && h->nlmsg_type == NLMSG_ERROR) {
      error = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
    }
  }
  ::close(fd);
  return error;
}

TEST_F(Handover, TheEngineCannotMoveRenameOrReaddressItsDeviceAndAnAddressChangeEndsTheSession) {
  Engine engine(attachRequest(), [](int fd, const std::string& replyText) -> std::string {
    auto reply = parseJson(replyText);
    std::string device = (*reply)["interface"];
    std::string out;
    // What needs CAP_NET_ADMIN is refused: netlink's master, name and address, and the plain
    // socket ioctls.
    uint32_t loopback = ::if_nametoindex("lo");
    out += std::to_string(
        setLinkAs(device, IFLA_MASTER, Bytes(reinterpret_cast<char*>(&loopback), sizeof loopback)));
    out += " " + std::to_string(setLinkAs(device, IFLA_IFNAME, Bytes("evil0\0", 6)));
    out += " " + std::to_string(setLinkAs(device, IFLA_ADDRESS, kOtherMacBytes));
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
    std::strncpy(request.ifr_newname, "evil0", IFNAMSIZ - 1);
    out += " " + std::to_string(::ioctl(probe, SIOCSIFNAME, &request) == 0 ? 0 : errno);
    ::close(probe);
    // The descriptor's own SIOCSIFHWADDR is tun's and asks for no privilege: it takes the
    // gateway's address here, and the daemon ends the session for it.
    std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
    request.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(request.ifr_hwaddr.sa_data, "\x02\x00\x00\x00\x00\x99", 6);
    out += " " + std::to_string(::ioctl(fd, SIOCSIFHWADDR, &request) == 0 ? 0 : errno);
    // Alive until the daemon has removed the device, so that its exit is not the session's end.
    for (int i = 0; i < 1000 && ::ioctl(fd, TUNGETIFF, &request) == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return out;
  });
  Json reply = engine.reply();
  ASSERT_EQ(reply["ok"], true) << reply << daemon_->output();
  std::string device = reply["interface"];
  std::string eperm = std::to_string(EPERM);
  EXPECT_EQ(engine.result(), eperm + " " + eperm + " " + eperm + " " + eperm + " 0");
  EXPECT_TRUE(daemon_->waitForOutput(std::string("vmnet ") + kVm +
                                     ": session ended (its device's address was changed)"))
      << daemon_->output();
  EXPECT_FALSE(deviceExists(device));
  EXPECT_TRUE(listed().is_null());
}

// What root (or anything else) does to the device ends the session too, named in its end line.
TEST_F(Handover, AChangeOfTheDevicesNameBridgeOrStateEndsTheSession) {
  struct Case {
    const char* command;  // with DEV for the device
    const char* ended;
  };
  const Case cases[] = {
      {"ip link set dev DEV nomaster", "its device left its bridge"},
      {"ip link set dev DEV down", "its device was brought down"},
      // Renamed (which takes it down first) and up again: it goes under its new name.
      {"ip link set dev DEV down && ip link set dev DEV name tvkx9 && ip link set dev tvkx9 up",
       "its device was brought down"},
      // The kernel takes a device down before it deletes it: either is its end.
      {"ip link delete dev DEV", "its device was "},
  };
  for (const auto& c : cases) {
    Engine engine(attachRequest(), holdForever);
    Json reply = engine.reply();
    ASSERT_EQ(reply["ok"], true) << reply << daemon_->output();
    std::string device = reply["interface"];
    std::string command = c.command;
    for (size_t at; (at = command.find("DEV")) != std::string::npos;)
      command.replace(at, 3, device);
    ASSERT_EQ(run(command), 0) << command;
    EXPECT_TRUE(daemon_->waitForOutput(std::string("vmnet ") + kVm + ": session ended (" + c.ended))
        << c.command << "\n"
        << daemon_->output();
    EXPECT_TRUE(eventually([] { return ourDevices().empty(); }))
        << c.command << ::testing::PrintToString(ourDevices());
    EXPECT_TRUE(eventually([] { return listed().is_null(); })) << c.command;
    engine.kill();
    // The next case's end line is looked for anew.
    daemon_.reset();
    daemon_ = DaemonProcess::start();
    ASSERT_TRUE(daemon_->waitForSocket(kClientSocket)) << daemon_->output();
  }
}

// Bridged: onto a Linux bridge a TAP device, onto a plain NIC a macvtap device, whose handed queue
// sends only the session's MAC.
TEST_F(Handover, BridgedOntoABridgeOrANicTheEngineGetsItsDeviceThere) {
  ASSERT_EQ(run("ip link add brtest type bridge && ip link set brtest up && "
                "ip link add nic0 type veth peer name nic1 && ip link set nic0 up && "
                "ip link set nic1 up"),
            0);
  daemon_.reset();
  daemon_ = DaemonProcess::start({.env = {"TAVIK_VMNET_BRIDGED_INTERFACES=brtest,nic0"}});
  ASSERT_TRUE(daemon_->waitForSocket(kClientSocket)) << daemon_->output();
  struct Case {
    const char* interface;
    const char* peerOn;   // where the test sees the guest's frames
    const char* devices;  // the device's name begins so
  };
  for (const Case& c : {Case{"brtest", "brtest", "tvk"}, Case{"nic0", "nic1", "tvkm"}}) {
    Json asked = attachRequest("bridged");
    asked["interface"] = c.interface;
    Peer peer(c.peerOn);
    ASSERT_TRUE(peer.ok());
    Engine engine(asked, [](int fd, const std::string&) -> std::string {
      for (int round = 0; round < 100; ++round) {
        writeFrame(fd, testFrame("forged", kOtherMacBytes));
        writeFrame(fd, testFrame("from the guest"));
        if (auto in = readFrame(fd, "to the guest", 100ms)) return *in;
      }
      return "nothing";
    });
    Json reply = engine.reply();
    ASSERT_EQ(reply["ok"], true) << reply << daemon_->output();
    std::string device = reply["interface"];
    EXPECT_TRUE(device.starts_with(c.devices)) << device;
    EXPECT_EQ(peer.receive("from the guest", 10s), testFrame("from the guest")) << c.interface;
    Json session = listed();
    EXPECT_EQ(session["interface"], c.interface);
    EXPECT_EQ(session["mode"], "bridged");
    if (std::string(c.interface) == "nic0") {
      // The source guard drops another MAC's frames before they leave the NIC, and counts them.
      EXPECT_FALSE(peer.receive("forged", 500ms));
      EXPECT_TRUE(eventually([] { return listed()["fromGuestDropped"].get<uint64_t>() > 0; }))
          << listed();
    }
    // To the session's MAC, so that the macvtap device takes it.
    Bytes toGuest = testFrame("to the guest", kOtherMacBytes);
    toGuest.replace(0, 6, kMacBytes);
    ASSERT_TRUE(peer.send(toGuest));
    EXPECT_EQ(engine.result(), toGuest) << c.interface;
    EXPECT_TRUE(eventually([&] { return !deviceExists(device); })) << daemon_->output();
  }
  // The macvtap device's guard went with it.
  EXPECT_TRUE(eventually([] {
    return run("nft list table netdev tavik_usb_helper_macvtap | grep -q port_tvkm") != 0;
  })) << daemon_->output();
}

// A macvtap queue takes SIOCSIFHWADDR from its holder as well: the session ends for it.
TEST_F(Handover, AMacvtapDeviceReaddressedByItsEngineEndsTheSession) {
  ASSERT_EQ(run("ip link add nic0 type veth peer name nic1 && ip link set nic0 up"), 0);
  Json asked = attachRequest("bridged");
  asked["interface"] = "nic0";
  Engine engine(asked, [](int fd, const std::string&) -> std::string {
    ifreq request{};
    request.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(request.ifr_hwaddr.sa_data, "\x02\x00\x00\x00\x00\x99", 6);
    std::string out = std::to_string(::ioctl(fd, SIOCSIFHWADDR, &request) == 0 ? 0 : errno);
    // Alive until the daemon has removed the device.
    for (int i = 0; i < 1000 && ::ioctl(fd, TUNGETIFF, &request) == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return out;
  });
  Json reply = engine.reply();
  ASSERT_EQ(reply["ok"], true) << reply << daemon_->output();
  std::string device = reply["interface"];
  EXPECT_EQ(engine.result(), "0");
  EXPECT_TRUE(daemon_->waitForOutput(std::string("vmnet ") + kVm +
                                     ": session ended (its device's address was changed)"))
      << daemon_->output();
  EXPECT_TRUE(eventually([&] { return !deviceExists(device); }));
}

// An engine that makes its device outlive every descriptor (TUNSETPERSIST), then holds it until
// it is killed.
std::string persistAndHold(int fd, const std::string&) {
  ::ioctl(fd, TUNSETPERSIST, 1);
  for (;;) ::pause();
}

// An engine that sends numbered frames every 50 ms until it is killed.
std::string sendForever(int fd, const std::string&) {
  for (int n = 0;; ++n) {
    writeFrame(fd, testFrame("tick " + std::to_string(n) + "."));
    std::this_thread::sleep_for(50ms);
  }
}

// The daemon under a stand-in service manager that stores descriptors across its restarts.
class CarriedHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = handoverUnavailable(); !why.empty()) GTEST_SKIP() << why;
    setConsoleUser(kConsoleUid);
    activation_ = activationSocket(kClientSocket);
    ASSERT_GE(activation_, 0);
  }
  void TearDown() override {
    if (activation_ >= 0) ::close(activation_);
  }

  std::unique_ptr<DaemonProcess> startDaemon(bool keep) {
    manager_.clearMessages();
    std::vector<std::string> env = {manager_.notifySocketSetting()};
    if (keep) env.push_back("TAVIK_KEEP_ON_STOP=1");
    auto daemon = DaemonProcess::start({.env = env, .passed = manager_.passed(activation_)});
    EXPECT_TRUE(manager_.waitForMessage("READY=1")) << daemon->output();
    return daemon;
  }
  // Ticks of the engine seen on the bridge within the time.
  static bool ticksArrive(Peer& bridge) { return bridge.receive("tick ", 5s).has_value(); }

  StandInServiceManager manager_;
  int activation_ = -1;
};

TEST_F(CarriedHandover, AKeptRestartKeepsTheDeviceAndWatchesTheEngineAgain) {
  auto first = startDaemon(true);
  Engine engine(attachRequest(), sendForever);
  Json reply = engine.reply();
  ASSERT_EQ(reply["ok"], true) << reply << first->output();
  std::string device = reply["interface"];
  Peer bridge("tavik0");
  ASSERT_TRUE(bridge.ok());
  ASSERT_TRUE(ticksArrive(bridge));
  ASSERT_TRUE(eventually([&] { return manager_.storedNames().size() == 1; }))
      << ::testing::PrintToString(manager_.storedNames());

  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  EXPECT_EQ(first->waitExit(), 0);
  EXPECT_NE(first->output().find("stopped, keeping 1 sessions for the next run (0 sessions ended"),
            std::string::npos)
      << first->output();
  // No daemon runs: the engine's frames go on reaching the bridge.
  EXPECT_TRUE(deviceExists(device));
  EXPECT_TRUE(ticksArrive(bridge));

  auto second = startDaemon(true);
  ASSERT_TRUE(second->waitForOutput("taken back from the last run: 1 vmnet sessions\n"))
      << second->output();
  EXPECT_TRUE(deviceExists(device)) << second->output();  // not taken for a leftover
  Json session = listed();
  EXPECT_EQ(session["connected"], true) << session;
  EXPECT_EQ(session["socket"], nullptr);
  EXPECT_TRUE(ticksArrive(bridge));
  // The port filter is the session's again: another MAC's frame does not pass.
  EXPECT_TRUE(eventually([] { return listed()["fromGuest"].get<uint64_t>() > 0; }));

  engine.kill();
  EXPECT_TRUE(
      second->waitForOutput(std::string("vmnet ") + kVm + ": session ended (its engine exited)"))
      << second->output();
  EXPECT_TRUE(eventually([&] { return !deviceExists(device); }));
}

TEST_F(CarriedHandover, AnEngineThatExitedWhileNoDaemonRanIsNotTakenBack) {
  auto first = startDaemon(true);
  Engine engine(attachRequest(), persistAndHold);
  Json reply = engine.reply();
  ASSERT_EQ(reply["ok"], true) << reply << first->output();
  std::string device = reply["interface"];
  ASSERT_TRUE(eventually([&] { return manager_.storedNames().size() == 1; }));
  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  EXPECT_EQ(first->waitExit(), 0);
  engine.kill();

  auto second = startDaemon(true);
  ASSERT_TRUE(second->waitForOutput("taken back from the last run: 0 vmnet sessions\n"))
      << second->output();
  EXPECT_NE(second->output().find(std::string("vmnet ") + kVm +
                                  ": session ended (not taken back: its engine exited)"),
            std::string::npos)
      << second->output();
  EXPECT_TRUE(eventually([&] { return !deviceExists(device); })) << second->output();
  EXPECT_TRUE(listed().is_null());
}

// A daemon killed without the carry leaves the device to its engine; the next start sweeps it.
TEST_F(CarriedHandover, AKilledDaemonsDeviceGoesAtTheNextStartWithoutTheCarry) {
  auto first = startDaemon(false);
  Engine engine(attachRequest(), persistAndHold);
  Json reply = engine.reply();
  ASSERT_EQ(reply["ok"], true) << reply << first->output();
  std::string device = reply["interface"];
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  first->waitExit();
  EXPECT_TRUE(deviceExists(device));  // the engine holds it
  auto second = startDaemon(false);
  EXPECT_TRUE(second->waitForOutput("removed what an earlier run left: " + device))
      << second->output();
  EXPECT_FALSE(deviceExists(device));
  EXPECT_TRUE(listed().is_null());
}

TEST_F(CarriedHandover, AStopWithoutTheCarryEndsTheSessionAndRemovesTheDevice) {
  auto daemon = startDaemon(false);
  Engine engine(attachRequest(), holdForever);
  Json reply = engine.reply();
  ASSERT_EQ(reply["ok"], true) << reply << daemon->output();
  std::string device = reply["interface"];
  EXPECT_TRUE(manager_.storedNames().empty());
  ASSERT_EQ(::kill(daemon->pid(), SIGTERM), 0);
  EXPECT_EQ(daemon->waitExit(), 0);
  EXPECT_NE(daemon->output().find("stopped (1 sessions ended, 0 devices released)"),
            std::string::npos)
      << daemon->output();
  // Gone although the engine still holds its descriptor.
  EXPECT_FALSE(deviceExists(device));
}

}  // namespace
}  // namespace tavik::testing
