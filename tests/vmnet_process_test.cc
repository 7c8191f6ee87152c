// vmnet sessions of the real daemon on real TAP devices and bridges, inside the test's private
// network namespace; engines (a client of the test, or a stock QEMU) run as unprivileged users.
// The raw-frame peer on the bridge is a packet socket of the test, which needs the namespace's
// root and is Linux's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "harness/client.h"
#include "harness/daemon_process.h"
#include "harness/namespaces.h"
#include "harness/session_peers.h"
#include "os/unique_fd.h"

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::string;

constexpr const char* kVm = "0f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d4e5f";
constexpr uint16_t kTestEtherType = 0x88b5;  // local experimental

std::string sessionSocket() {
  return std::string("/var/run/tavik-vmnet/") + kVm + ".sock";
}

Json call(const Json& message, uid_t uid = kConsoleUid) {
  auto reply = parseJson(request(compactText(message), uid));
  return reply ? *reply : Json();
}

// The MAC the test frames are sent with: the shared bridge's port passes only the session's.
Json startShared() {
  return call({{"v", 1},
               {"op", "vmnet.start"},
               {"id", kVm},
               {"mode", "shared"},
               {"mac", "02:00:00:00:00:09"}});
}

// The request of a bridged start onto the interface.
Json bridgedStart(const std::string& interface) {
  return {{"v", 1},
          {"op", "vmnet.start"},
          {"id", kVm},
          {"mode", "bridged"},
          {"mac", "02:00:00:00:00:01"},
          {"interface", interface}};
}

int run(const std::string& command) {
  return std::system(command.c_str());
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The MAC of the sessions' starts, and another one.
const Bytes kSessionMac("\x02\x00\x00\x00\x00\x01", 6);
const Bytes kOtherMac("\x02\x00\x00\x00\x00\x09", 6);

// A broadcast frame of the test's own EtherType carrying the text, from the source MAC.
Bytes testFrame(const std::string& text, const Bytes& source = kOtherMac) {
  Bytes f(6, '\xff');
  f += source;
  f += static_cast<char>(kTestEtherType >> 8);
  f += static_cast<char>(kTestEtherType & 0xff);
  f += text;
  if (f.size() < 60) f.resize(60, '\0');
  return f;
}

Bytes framed(const Bytes& frame) {
  Bytes out(4, '\0');
  uint32_t n = htonl(static_cast<uint32_t>(frame.size()));
  std::memcpy(out.data(), &n, 4);
  return out + frame;
}

using BridgePeer = PacketPeer;

// A forked child running as uid; its result is read when the test asks for it.
class Child {
 public:
  Child(uid_t uid, const std::function<std::string()>& fn) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::setgroups(0, nullptr);
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
      std::string out = fn();
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() { result(); }
  std::string result() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while (out_ >= 0 && (n = ::read(out_, buf, sizeof buf)) > 0)
      text.append(buf, static_cast<size_t>(n));
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The engine's side: reads one engine frame within the timeout; `data` keeps what came after it.
std::optional<Bytes> readEngineFrame(int fd, Bytes& data, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    if (data.size() >= 4) {
      uint32_t n;
      std::memcpy(&n, data.data(), 4);
      n = ntohl(n);
      if (data.size() >= 4 + n) {
        Bytes frame = data.substr(4, n);
        data.erase(0, 4 + n);
        return frame;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    data.append(buf, static_cast<size_t>(r));
  }
  return std::nullopt;
}

class VmnetProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inPrivateNamespaces()) GTEST_SKIP() << "needs root and private namespaces";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    setConsoleUser(kConsoleUid);
    daemon_ = DaemonProcess::start();
    ASSERT_TRUE(daemon_->waitForSocket(kClientSocket)) << daemon_->output();
  }
  // The daemon again, with these settings ("NAME=value") in its environment.
  void restartDaemonWith(std::vector<std::string> env) {
    daemon_.reset();
    DaemonOptions options;
    options.env = std::move(env);
    daemon_ = DaemonProcess::start(options);
    ASSERT_TRUE(daemon_->waitForSocket(kClientSocket)) << daemon_->output();
  }
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(VmnetProcess, ASharedSessionRelaysRealFramesForItsOwnersEngineOnly) {
  Json reply = startShared();
  ASSERT_EQ(reply,
            (Json{{"ok", true}, {"socket", sessionSocket()}, {"maxPacket", 1514}, {"mtu", 1500}}))
      << daemon_->output();
  struct stat st {};
  ASSERT_EQ(::stat(sessionSocket().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kConsoleUid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat("/var/run/tavik-vmnet", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // One TAP device, a port of the shared bridge.
  std::vector<std::string> ports;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net/tavik0/brif")) {
    ports.push_back(e.path().filename());
  }
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists("/sys/class/net/" + ports[0] + "/tun_flags"));

  // The socket's mode keeps other users out; root gets through and is refused as not the owner.
  EXPECT_NE(Child(kOtherUid,
                  [] {
                    int fd = connectTo(sessionSocket());
                    if (fd >= 0) ::close(fd);
                    return std::string(fd < 0 ? "no connect" : "connected");
                  })
                .result(),
            "connected");
  std::string refused = Child(0, [] {
                          int fd = connectTo(sessionSocket());
                          if (fd < 0) return std::string("no connect");
                          std::string got = readToEnd(fd, 5s);
                          ::close(fd);
                          return "closed " + got;
                        }).result();
  EXPECT_EQ(refused, "closed ");
  EXPECT_TRUE(
      daemon_->waitForOutput(std::string("vmnet ") + kVm + ": refused a connection from uid 0\n"));

  BridgePeer peer("tavik0");
  ASSERT_TRUE(peer.ok()) << std::strerror(errno);
  // The owner's engine: one frame out, then waits for one frame in.
  Child engine(kConsoleUid, [] {
    int fd = connectTo(sessionSocket());
    if (fd < 0) return std::string("no connect");
    Bytes out = framed(testFrame("from the guest"));
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
      return std::string("write");
    // The bridge's own traffic (IPv6 neighbour discovery) may come first.
    std::optional<Bytes> in;
    Bytes data;
    do {
      in = readEngineFrame(fd, data, 10s);
    } while (in && in->find("to the guest") == Bytes::npos);
    ::close(fd);
    return in ? *in : std::string("nothing");
  });
  ASSERT_TRUE(
      daemon_->waitForOutput(std::string("vmnet ") + kVm + ": engine connected (shared)\n"));
  auto fromGuest = peer.receive("from the guest");
  ASSERT_TRUE(fromGuest) << daemon_->output();
  EXPECT_EQ(*fromGuest, testFrame("from the guest"));
  ASSERT_TRUE(peer.send(testFrame("to the guest")));
  EXPECT_EQ(engine.result(), testFrame("to the guest"));

  // The bridge's own traffic (IPv6 neighbour discovery) may reach the guest too.
  EXPECT_TRUE(daemon_->waitForOutput("session ended (engine disconnected); to guest "))
      << daemon_->output();
  EXPECT_TRUE(eventually([] { return !std::filesystem::exists(sessionSocket()); }));
  EXPECT_TRUE(eventually([] { return std::filesystem::is_empty("/sys/class/net/tavik0/brif"); }));
}

TEST_F(VmnetProcess, StopBeforeAnyEngineEndsQuietly) {
  ASSERT_EQ(startShared()["ok"], true);
  EXPECT_EQ(call({{"v", 1}, {"op", "vmnet.stop"}, {"id", kVm}}),
            (Json{{"ok", true}, {"stopped", 1}}));
  // Frames of the bridge's own (IPv6 neighbour discovery) may have been dropped meanwhile.
  EXPECT_TRUE(daemon_->waitForOutput("session ended (stopped by the core); to guest 0 (+"));
  EXPECT_TRUE(daemon_->waitForOutput("), from guest 0 (+0 dropped)\n"));
  EXPECT_TRUE(eventually([] { return !std::filesystem::exists(sessionSocket()); }));
  EXPECT_TRUE(eventually([] { return std::filesystem::is_empty("/sys/class/net/tavik0/brif"); }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(daemon_->output().find("nothing connected"), std::string::npos);
}

TEST_F(VmnetProcess, BridgedSessionsUseTheHostsBridgesOnly) {
  ASSERT_EQ(run("ip link add brtest type bridge && ip link set brtest up"), 0);
  // A bridge without a NIC is admitted only by the setting, which cannot admit the shared bridge.
  ASSERT_NO_FATAL_FAILURE(restartDaemonWith({"TAVIK_VMNET_BRIDGED_INTERFACES=brtest,tavik0"}));
  Json interfaces = call({{"v", 1}, {"op", "vmnet.interfaces"}});
  EXPECT_EQ(
      interfaces,
      (Json{{"ok", true},
            {"interfaces", {{{"name", "brtest"}, {"display", "Bridge"}, {"type", "Bridge"}}}}}));
  Json bridged = {{"v", 1},
                  {"op", "vmnet.start"},
                  {"id", kVm},
                  {"mode", "bridged"},
                  {"mac", "02:00:00:00:00:01"},
                  {"interface", "nosuch"}};
  EXPECT_EQ(call(bridged), errorReply("interface cannot be bridged"));
  bridged["interface"] = "lo";
  EXPECT_EQ(call(bridged), errorReply("interface cannot be bridged"));
  bridged["interface"] = "brtest";
  EXPECT_EQ(call(bridged)["ok"], true) << daemon_->output();
  EXPECT_TRUE(
      daemon_->waitForOutput("bridged interface started on brtest (max packet 1514, mtu 1500)"));
  EXPECT_FALSE(std::filesystem::is_empty("/sys/class/net/brtest/brif"));
  // The shared bridge is never offered for bridging.
  ASSERT_EQ(startShared()["ok"], true);  // replaces the bridged one
  EXPECT_EQ(call({{"v", 1}, {"op", "vmnet.interfaces"}})["interfaces"].size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty("/sys/class/net/brtest/brif"));
}

TEST_F(VmnetProcess, BridgedOntoAPlainEthernetNicUsesAMacvtapDeviceThatGoesAtTheStop) {
  // nic0 stands in for the host's NIC; nic1, its peer, is a port of a bridge and so no NIC of
  // its own to bridge onto.
  ASSERT_EQ(run("ip link add nic0 type veth peer name nic1 && ip link set nic0 up && "
                "ip link add brtest type bridge && ip link set nic1 master brtest"),
            0);
  ASSERT_EQ(startShared()["ok"], true);  // the shared bridge and a TAP device: not offered
  auto names = [] {
    std::vector<std::string> list;
    Json reply = call({{"v", 1}, {"op", "vmnet.interfaces"}});
    for (const auto& entry : reply["interfaces"]) {
      list.push_back(entry["name"].get<std::string>() + " " + entry["type"].get<std::string>());
    }
    std::sort(list.begin(), list.end());
    return list;
  };
  // brtest's one port is a veth, no NIC: another manager's network, not the LAN.
  EXPECT_EQ(names(), (std::vector<std::string>{"nic0 Ethernet"}));
  EXPECT_EQ(call(bridgedStart("brtest")), errorReply("interface cannot be bridged"));

  Json bridged = bridgedStart("nic0");
  ASSERT_EQ(call(bridged),
            (Json{{"ok", true}, {"socket", sessionSocket()}, {"maxPacket", 1514}, {"mtu", 1500}}))
      << daemon_->output();
  EXPECT_TRUE(
      daemon_->waitForOutput("bridged interface started on nic0 (max packet 1514, mtu 1500)"));
  EXPECT_TRUE(std::filesystem::exists("/sys/class/net/tvkm0/macvtap"));
  EXPECT_EQ(std::filesystem::read_symlink("/sys/class/net/tvkm0/lower_nic0").filename(), "nic0");
  EXPECT_EQ(names(), (std::vector<std::string>{"nic0 Ethernet"}));

  // The device has the session's MAC from its start, and no IPv6 of its own.
  EXPECT_EQ(fileText("/sys/class/net/tvkm0/address"), "02:00:00:00:00:01\n");
  EXPECT_EQ(fileText("/proc/sys/net/ipv6/conf/tvkm0/disable_ipv6"), "1\n");
  EXPECT_EQ(fileText("/proc/sys/net/ipv6/conf/tvkm0/addr_gen_mode"), "1\n");  // none
  EXPECT_EQ(run("ip -6 addr show dev tvkm0 | grep -q inet6"), 1 << 8);

  // The guest's frames with the session's MAC leave the NIC as they are.
  ASSERT_EQ(run("ip link set nic1 nomaster up"), 0);
  BridgePeer lan("nic1");
  ASSERT_TRUE(lan.ok());
  Child engine(kConsoleUid, [] {
    int fd = connectTo(sessionSocket());
    if (fd < 0) return std::string("no connect");
    Bytes out = framed(testFrame("from the guest", kSessionMac));
    bool sent = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    std::this_thread::sleep_for(2s);
    ::close(fd);
    return std::string(sent ? "sent" : "write");
  });
  EXPECT_EQ(lan.receive("from the guest"), testFrame("from the guest", kSessionMac));
  EXPECT_EQ(engine.result(), "sent");
  EXPECT_TRUE(daemon_->waitForOutput("session ended (engine disconnected)"));
  EXPECT_TRUE(eventually([] { return !std::filesystem::exists("/sys/class/net/tvkm0"); }));

  // A NIC that is gone by the start: refused, nothing made.
  ASSERT_EQ(call(bridged)["ok"], true);
  ASSERT_EQ(run("ip link del nic0"), 0);
  EXPECT_TRUE(eventually([] { return !std::filesystem::exists("/sys/class/net/tvkm0"); }));
  EXPECT_EQ(call(bridged), errorReply("interface cannot be bridged"));
}

TEST_F(VmnetProcess, AFloodToTheGuestKeepsReachingTheEngineInOrder) {
  ASSERT_EQ(startShared()["ok"], true);
  BridgePeer peer("tavik0");
  ASSERT_TRUE(peer.ok());
  constexpr auto kFlood = 2s;
  // A slow engine (it rests 1 ms after every 16 frames) reports the flood frames it got, how
  // many of them came in the second half of the flood, and whether the numbers of each sender
  // only ever went up.
  constexpr int kSenders = 3;
  Child engine(kConsoleUid, [kFlood] {
    int fd = connectTo(sessionSocket());
    if (fd < 0) return std::string("no connect");
    Bytes data;
    uint64_t total = 0, late = 0;
    uint32_t last[kSenders] = {};
    bool ordered = true;
    std::optional<std::chrono::steady_clock::time_point> first;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      auto frame = readEngineFrame(fd, data, 1s);
      if (!frame) {
        if (first) break;  // the flood is over
        continue;
      }
      if (frame->size() < 24 || frame->compare(14, 5, "flood") != 0) continue;
      uint32_t n;
      std::memcpy(&n, frame->data() + 19, 4);
      auto sender = static_cast<size_t>((*frame)[23] % kSenders);
      if (n <= last[sender]) ordered = false;
      last[sender] = n;
      ++total;
      if (total % 16 == 0) std::this_thread::sleep_for(1ms);
      auto now = std::chrono::steady_clock::now();
      if (!first) first = now;
      if (now - *first >= kFlood / 2 && now - *first < kFlood) ++late;
    }
    ::close(fd);
    return std::to_string(total) + " " + std::to_string(late) + (ordered ? " ordered" : " mixed");
  });
  ASSERT_TRUE(
      daemon_->waitForOutput(std::string("vmnet ") + kVm + ": engine connected (shared)\n"));

  // Full-size frames, unpaced, 64 to a call from a few senders: far more than the relay takes.
  std::atomic<uint64_t> sent{0};
  auto end = std::chrono::steady_clock::now() + kFlood;
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      BridgePeer own("tavik0");
      std::vector<Bytes> batch(64, testFrame("flood"));
      for (auto& frame : batch) {
        frame.resize(1514, '\0');
        frame[23] = static_cast<char>(i);
      }
      for (uint32_t n = 1; std::chrono::steady_clock::now() < end;) {
        for (auto& frame : batch) {
          std::memcpy(frame.data() + 19, &n, 4);
          ++n;
        }
        sent += own.sendBatch(batch);
      }
    });
  }
  for (auto& t : senders) t.join();
  std::string result = engine.result();
  unsigned long long total = 0, late = 0;
  char order[16] = {};
  ASSERT_EQ(std::sscanf(result.c_str(), "%llu %llu %15s", &total, &late, order), 3) << result;
  EXPECT_STREQ(order, "ordered");
  EXPECT_GT(total, 1000u) << "of " << sent.load() << " sent";
  EXPECT_GT(late, 0u) << total << " of " << sent.load() << " sent";
  EXPECT_TRUE(daemon_->waitForOutput("session ended (engine disconnected); to guest "))
      << daemon_->output();
}

// A flood from `peer` past an engine that sends one frame, then reads nothing for 3 s: every flood
// frame must reach the engine or be counted as dropped, the interface's own drops included. kLost:
// the flood is more than the path holds, so frames are lost while the engine stalls, and the
// counter says so at once.
enum class Flood { kLost, kHeld };
void expectEveryLostFrameCounted(DaemonProcess& daemon, BridgePeer& peer, const Bytes& flood,
                                 const std::string& connected, Flood expected) {
  // The engine reads until the flood is all sent and the stream has gone quiet: on a loaded
  // machine a held-back flood may pause longer than any fixed silence.
  int sending[2];
  ASSERT_EQ(::pipe2(sending, O_CLOEXEC), 0);
  Child engine(kConsoleUid, [sending] {
    ::close(sending[1]);
    int fd = connectTo(sessionSocket());
    if (fd < 0) return std::string("no connect");
    Bytes hello = framed(testFrame("hello"));
    if (::write(fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size()))
      return std::string("write");
    std::this_thread::sleep_for(3s);
    Bytes data;
    uint64_t got = 0;
    auto giveUp = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      if (auto frame = readEngineFrame(fd, data, 1s)) {
        if (frame->find("stalled") != Bytes::npos) ++got;
        continue;
      }
      pollfd done{sending[0], POLLIN, 0};  // readable once the sender has closed its end
      if (::poll(&done, 1, 0) == 1 || std::chrono::steady_clock::now() > giveUp) break;
    }
    ::close(fd);
    return std::to_string(got);
  });
  ::close(sending[0]);
  os::UniqueFd senderEnd(sending[1]);  // closed when the flood is sent, or if the test stops early
  ASSERT_TRUE(daemon.waitForOutput(connected));
  std::this_thread::sleep_for(200ms);  // the first frame has gone out
  // Far more than the socket, the outbox and the device's queue hold together.
  constexpr uint64_t kSent = 8000;
  std::vector<Bytes> batch(64, flood);
  uint64_t sent = 0;
  while (sent < kSent) sent += peer.sendBatch(batch);
  senderEnd.reset();

  // While the engine stalls, the loss is already counted.
  if (expected == Flood::kLost) {
    Json list;
    ASSERT_TRUE(eventually([&] {
      list = call({{"v", 1}, {"op", "vmnet.list"}});
      return list["sessions"].size() == 1 &&
             list["sessions"][0]["toGuestDropped"].get<uint64_t>() > 0;
    })) << list
        << daemon.output();
  }

  std::string result = engine.result();
  ASSERT_EQ(result.find_first_not_of("0123456789"), std::string::npos) << result;
  uint64_t received = std::stoull(result);
  ASSERT_TRUE(daemon.waitForOutput("session ended (engine disconnected); to guest "))
      << daemon.output();
  std::string out = daemon.output();
  unsigned long long toGuest = 0, dropped = 0;
  ASSERT_EQ(std::sscanf(out.c_str() + out.find("session ended (engine disconnected); to guest "),
                        "session ended (engine disconnected); to guest %llu (+%llu dropped)",
                        &toGuest, &dropped),
            2);
  // Every flood frame reached the engine or is counted as dropped; the network's own few frames
  // (IPv6 neighbour discovery) may come on top.
  EXPECT_GT(received, 0u);
  if (expected == Flood::kLost) {
    EXPECT_LT(received, sent);
  }
  EXPECT_GE(dropped, sent - received) << "to guest " << toGuest;
  EXPECT_GE(toGuest, received);
  EXPECT_LE(toGuest + dropped, sent + 50);
}

TEST_F(VmnetProcess, FramesLostWhileTheEngineStallsShowInTheDroppedCounter) {
  ASSERT_EQ(startShared()["ok"], true);
  BridgePeer peer("tavik0");
  ASSERT_TRUE(peer.ok());
  Bytes flood = testFrame("stalled");
  flood.resize(1514, '\0');
  expectEveryLostFrameCounted(*daemon_, peer, flood,
                              std::string("vmnet ") + kVm + ": engine connected (shared)\n",
                              Flood::kLost);
}

TEST_F(VmnetProcess, AFloodThroughAMacvtapDeviceIsCountedFrameByFrame) {
  ASSERT_EQ(run("ip link add nic0 type veth peer name nic1 && ip link set nic0 up && "
                "ip link set nic1 up"),
            0);
  Json bridged = bridgedStart("nic0");
  ASSERT_EQ(call(bridged)["ok"], true) << daemon_->output();
  // From the NIC's LAN, unicast to the session's MAC. Through a veth the flood is held back on
  // its way rather than lost here, so this checks the count of every frame, not a loss.
  BridgePeer peer("nic1");
  ASSERT_TRUE(peer.ok());
  Bytes flood = testFrame("stalled");
  flood.resize(1514, '\0');
  std::memcpy(flood.data(), kSessionMac.data(), 6);
  std::memcpy(flood.data() + 6, "\x02\x00\x00\x00\x00\x77", 6);
  expectEveryLostFrameCounted(*daemon_, peer, flood,
                              std::string("vmnet ") + kVm + ": engine connected (bridged",
                              Flood::kHeld);
}

// The link notifications of one interface that a netlink socket got so far.
class LinkNotifications {
 public:
  explicit LinkNotifications(const std::string& name)
      : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE)),
        index_(static_cast<int>(::if_nametoindex(name.c_str()))) {
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    ok_ = fd_.valid() && index_ > 0 &&
          ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  bool ok() const { return ok_; }
  // The notifications for the interface since the last call that show it with another address
  // than `address` (or gone). Those of its state alone (the kernel's link watch may tell of the
  // bring-up a while after it, on a busy machine) are not counted.
  int readdressed(const Bytes& address) {
    int n = 0;
    alignas(nlmsghdr) char buffer[65536];
    ssize_t got;
    while ((got = ::recv(fd_.get(), buffer, sizeof buffer, 0)) > 0) {
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(got));
           h = NLMSG_NEXT(h, got)) {
        if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) continue;
        auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
        if (info->ifi_index != index_) continue;
        if (h->nlmsg_type == RTM_DELLINK) {
          ++n;
          continue;
        }
        int length = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
          if (a->rta_type != IFLA_ADDRESS) continue;
          Bytes shown(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
          if (shown != address) ++n;
        }
      }
    }
    return n;
  }

 private:
  os::UniqueFd fd_;
  int index_;
  bool ok_ = false;
};

TEST_F(VmnetProcess, AGuestSendingFromEveryMacNeitherReaddressesTheMacvtapDeviceNorGetsPast) {
  ASSERT_EQ(run("ip link add nic0 type veth peer name nic1 && ip link set nic0 up && "
                "ip link set nic1 up"),
            0);
  ASSERT_EQ(call(bridgedStart("nic0"))["ok"], true) << daemon_->output();
  BridgePeer lan("nic1");
  ASSERT_TRUE(lan.ok());
  LinkNotifications notifications("tvkm0");
  ASSERT_TRUE(notifications.ok());
  constexpr int kForged = 300;
  Child engine(kConsoleUid, [] {
    int fd = connectTo(sessionSocket());
    if (fd < 0) return std::string("no connect");
    Bytes out;
    for (int i = 0; i < kForged; ++i) {
      Bytes source = kOtherMac;
      source[3] = 0x10;  // never the session's
      source[4] = static_cast<char>(i >> 8);
      source[5] = static_cast<char>(i);
      out += framed(testFrame("forged", source));
    }
    out += framed(testFrame("the session's", kSessionMac));
    bool sent = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    std::this_thread::sleep_for(2s);
    ::close(fd);
    return std::string(sent ? "sent" : "write");
  });
  // The frame with the session's MAC comes out after all the others were refused, and the
  // device was not touched meanwhile.
  EXPECT_EQ(lan.receive("the session's"), testFrame("the session's", kSessionMac));
  EXPECT_EQ(notifications.readdressed(kSessionMac), 0);
  EXPECT_EQ(fileText("/sys/class/net/tvkm0/address"), "02:00:00:00:00:01\n");
  EXPECT_EQ(engine.result(), "sent");
  EXPECT_EQ(lan.receive("forged", 500ms), std::nullopt);
  ASSERT_TRUE(daemon_->waitForOutput("session ended (engine disconnected)")) << daemon_->output();
  EXPECT_NE(daemon_->output().find("from guest 1 (+300 dropped)"), std::string::npos)
      << daemon_->output();
}

// Under a service manager's sandbox /proc/sys is read-only: the device still gets no address.
TEST_F(VmnetProcess, AMacvtapDeviceGetsNoIpv6AddressWhereProcSysIsReadOnly) {
  ASSERT_EQ(run("ip link add nic0 type veth peer name nic1 && ip link set nic0 up && "
                "ip link set nic1 up"),
            0);
  ASSERT_EQ(run("mount --bind -o ro /proc/sys /proc/sys"), 0);
  Json reply = call(bridgedStart("nic0"));
  ASSERT_EQ(run("umount /proc/sys"), 0);
  ASSERT_EQ(reply["ok"], true) << reply << daemon_->output();
  EXPECT_EQ(fileText("/proc/sys/net/ipv6/conf/tvkm0/addr_gen_mode"), "1\n");
  std::this_thread::sleep_for(1s);  // what a link-local address would need to appear
  EXPECT_EQ(run("ip -6 addr show dev tvkm0 | grep -q inet6"), 1 << 8);
}

TEST_F(VmnetProcess, AMacvtapDeviceThatCannotTakeTheSessionsMacIsAnErrorAndALogLine) {
  constexpr const char* kOtherVm = "1f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d4e5f";
  struct Case {
    const char* what;
    const char* setUp;
    bool otherSession;  // another VM's session on the NIC names the same MAC first
  } cases[] = {
      {"another device on the NIC has the MAC",
       "ip link add link nic0 name other0 address 02:00:00:00:00:01 type macvtap mode bridge && "
       "ip link set other0 up",
       false},
      {"the NIC's own address", "ip link set nic0 address 02:00:00:00:00:01", false},
      {"another session's device has the MAC", "true", true},
  };
  const std::string line =
      "vmnet bridged on nic0: the macvtap device cannot take the MAC 02:00:00:00:00:01: Address "
      "already in use\n";
  auto devices = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
      n += e.path().filename().string().starts_with("tvkm");
    }
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run("ip link add nic0 type veth peer name nic1 && ip link set nic0 up"), 0);
    ASSERT_EQ(run(c.setUp), 0);
    if (c.otherSession) {
      Json other = bridgedStart("nic0");
      other["id"] = kOtherVm;
      ASSERT_EQ(call(other)["ok"], true) << daemon_->output();
    }
    size_t logged = daemon_->output().size();  // the line of this case comes after
    EXPECT_EQ(call(bridgedStart("nic0")),
              errorReply("vmnet bridged interface could not start: failure"));
    EXPECT_TRUE(eventually([&] {
      return daemon_->output().find(line, logged) != std::string::npos;
    })) << daemon_->output();
    Json sessions = call({{"v", 1}, {"op", "vmnet.list"}})["sessions"];
    ASSERT_EQ(sessions.size(), c.otherSession ? 1u : 0u) << sessions;
    if (c.otherSession) {
      EXPECT_EQ(sessions[0]["id"], kOtherVm);
    }
    EXPECT_TRUE(eventually([&] { return devices() == (c.otherSession ? 1u : 0u); }));
    if (c.otherSession) call({{"v", 1}, {"op", "vmnet.stop"}, {"id", kOtherVm}});
    ASSERT_EQ(run("ip link del nic0"), 0);
    ASSERT_TRUE(eventually([&] { return devices() == 0; }));
  }
}

TEST_F(VmnetProcess, TheDefaultAdmitsNicsAndTheSettingAdmitsOnlyWhatItNames) {
  // nic0: a NIC of its own, to a network beyond it. docker0: a bridge whose only port is a veth
  // to a container; empty0: a bridge without ports.
  ASSERT_EQ(run("ip netns add beyond && "
                "ip link add nic0 type veth peer name nic1 netns beyond && ip link set nic0 up && "
                "ip link add docker0 type bridge && ip link add empty0 type bridge && "
                "ip link add veth0 type veth peer name ceth0 netns beyond && "
                "ip link set veth0 master docker0"),
            0);
  auto names = [] {
    std::vector<std::string> list;
    Json reply = call({{"v", 1}, {"op", "vmnet.interfaces"}});
    for (const auto& entry : reply["interfaces"]) list.push_back(entry["name"]);
    if (reply["ok"] != true) list.push_back(compactText(reply));
    std::sort(list.begin(), list.end());
    return list;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"nic0"}));
  for (const char* refused : {"docker0", "empty0", "veth0"}) {
    EXPECT_EQ(call(bridgedStart(refused)), errorReply("interface cannot be bridged")) << refused;
  }

  // The setting in place of the rule: what it names and the host can bridge, nothing else.
  ASSERT_NO_FATAL_FAILURE(
      restartDaemonWith({"TAVIK_VMNET_BRIDGED_INTERFACES= docker0 ,nosuch,,lo"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"docker0"}));
  for (const char* refused : {"nic0", "empty0", "nosuch", "lo"}) {
    EXPECT_EQ(call(bridgedStart(refused)), errorReply("interface cannot be bridged")) << refused;
  }
  EXPECT_EQ(call(bridgedStart("docker0"))["ok"], true) << daemon_->output();

  // Set and empty: no bridged start at all.
  ASSERT_NO_FATAL_FAILURE(restartDaemonWith({"TAVIK_VMNET_BRIDGED_INTERFACES="}));
  EXPECT_EQ(names(), std::vector<std::string>{});
  EXPECT_EQ(call(bridgedStart("nic0")), errorReply("interface cannot be bridged"));
}

TEST_F(VmnetProcess, ASessionThatNobodyConnectsToEndsAfter60Seconds) {
  ASSERT_EQ(startShared()["ok"], true);
  EXPECT_TRUE(daemon_->waitForOutput("session ended (nothing connected in 60 s)", 75s))
      << daemon_->output();
  EXPECT_FALSE(std::filesystem::exists(sessionSocket()));
}

TEST_F(VmnetProcess, AStockQemuIsAnEngine) {
  const char* qemu = "/usr/bin/qemu-system-x86_64";
  if (::access(qemu, X_OK) != 0) GTEST_SKIP() << "no " << qemu << " (scripts/setup.sh installs it)";
  ASSERT_EQ(startShared()["ok"], true);
  BridgePeer peer("tavik0");
  ASSERT_TRUE(peer.ok());

  // QEMU joins its stream netdev (the engine side) to a datagram netdev that the test reaches,
  // through one of its hubs; no guest is needed to move frames.
  TempDir dir;
  ::chown(dir.path().c_str(), kConsoleUid, kConsoleUid);
  std::string mine = dir / "test.sock", theirs = dir / "qemu.sock";
  int local = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, mine.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(local, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::chmod(mine.c_str(), 0777);

  std::vector<std::string> args = {
      qemu,
      "-machine",
      "none",
      "-nodefaults",
      "-display",
      "none",
      "-netdev",
      "stream,id=s0,server=off,addr.type=unix,addr.path=" + sessionSocket(),
      "-netdev",
      "dgram,id=d0,local.type=unix,local.path=" + theirs + ",remote.type=unix,remote.path=" + mine,
      "-netdev",
      "hubport,id=p0,hubid=0,netdev=s0",
      "-netdev",
      "hubport,id=p1,hubid=0,netdev=d0"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setgroups(0, nullptr);
    if (::setgid(kConsoleUid) != 0 || ::setuid(kConsoleUid) != 0) ::_exit(126);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(qemu, argv.data());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  ASSERT_TRUE(
      daemon_->waitForOutput(std::string("vmnet ") + kVm + ": engine connected (shared)\n", 20s))
      << daemon_->output();

  // Guest to network: datagram into QEMU, out of the daemon's TAP device onto the bridge.
  sockaddr_un qemuAddress{};
  qemuAddress.sun_family = AF_UNIX;
  std::strncpy(qemuAddress.sun_path, theirs.c_str(), sizeof qemuAddress.sun_path - 1);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(theirs); }));
  // QEMU may still be joining its netdevs when the engine connects: frames are sent again until
  // one arrives, a few times at most.
  Bytes out = testFrame("qemu to the bridge");
  std::optional<Bytes> seen;
  for (int attempt = 0; attempt < 10 && !seen; ++attempt) {
    ASSERT_EQ(::sendto(local, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&qemuAddress),
                       sizeof qemuAddress),
              static_cast<ssize_t>(out.size()));
    seen = peer.receive("qemu to the bridge", 1s);
  }
  ASSERT_TRUE(seen) << daemon_->output();
  EXPECT_EQ(*seen, out);

  // Network to guest: from the bridge, through the daemon and QEMU, to the test's datagram socket.
  Bytes in = testFrame("bridge to qemu");
  std::optional<Bytes> arrived;
  for (int attempt = 0; attempt < 10 && !arrived; ++attempt) {
    ASSERT_TRUE(peer.send(in));
    auto end = std::chrono::steady_clock::now() + 1s;
    char buf[65536];
    while (!arrived && std::chrono::steady_clock::now() < end) {
      pollfd p{local, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      ssize_t n = ::recv(local, buf, sizeof buf, 0);
      Bytes got(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (got.find("bridge to qemu") != Bytes::npos) arrived = got;  // skip the bridge's own
    }
  }
  ASSERT_TRUE(arrived) << daemon_->output();
  EXPECT_EQ(*arrived, in);
  ::close(local);

  Json list = call({{"v", 1}, {"op", "vmnet.list"}});
  EXPECT_EQ(list["sessions"][0]["connected"], true);
  EXPECT_GE(list["sessions"][0]["fromGuest"].get<int>(), 1);
  EXPECT_GE(list["sessions"][0]["toGuest"].get<int>(), 1);
}

}  // namespace
}  // namespace tavik::testing
