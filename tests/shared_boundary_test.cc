// What a guest on the shared network cannot do, from crafted frames on its session's engine side,
// with the LAN a namespace of its own ("outside") behind the host's uplink: each attack beside
// the legitimate traffic that must keep working in the same run. Probe counters in a table of the
// test's own, after NAT, count what leaves the host on the uplink and on the shared bridge.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/json.h"
#include "harness/client.h"
#include "harness/daemon_process.h"
#include "harness/namespaces.h"
#include "harness/session_peers.h"
#include "net/outside_network.h"
#include "vmnet/platform/port_filter_linux.h"
#include "vmnet/platform/shared_network.h"

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVm = "8d3c1f2a-6b4e-4f0a-9c7d-1e2f3a4b5c6d";
constexpr const char* kGuestMac = "02:00:00:00:00:01";
constexpr const char* kGuestAddress = "192.168.64.50";  // the guest's, as if leased
constexpr const char* kForged = "203.0.113.5";          // an outside address no guest has

Json call(const Json& message) {
  auto reply = parseJson(request(compactText(message), kConsoleUid));
  return reply ? *reply : Json();
}

Json startShared() {
  return call(
      {{"v", 1}, {"op", "vmnet.start"}, {"id", kVm}, {"mode", "shared"}, {"mac", kGuestMac}});
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// --- Frames -------------------------------------------------------------------------------------

std::string macBytes(const std::string& text) {
  unsigned b[6] = {};
  std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
  std::string out;
  for (unsigned x : b) out += static_cast<char>(x);
  return out;
}

std::string be16(unsigned v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}
std::string be32(uint32_t v) {
  return be16(v >> 16) + be16(v & 0xffff);
}

uint32_t sum16(const std::string& bytes, uint32_t sum = 0) {
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t hi = static_cast<uint8_t>(bytes[i]);
    uint32_t lo = i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) : 0;
    sum += hi << 8 | lo;
  }
  return sum;
}

unsigned folded(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return ~sum & 0xffff;
}

std::string ipv4(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

// An Ethernet frame with a UDP datagram (no UDP checksum, which IPv4 allows).
std::string udpFrame(const std::string& dstMac, const char* from, const char* to, unsigned sport,
                     unsigned dport, const std::string& payload) {
  std::string udp = be16(sport) + be16(dport) + be16(8 + payload.size()) + be16(0) + payload;
  std::string ip = std::string("\x45\x00", 2) + be16(20 + udp.size()) + be16(1) + be16(0) +
                   std::string("\x40\x11", 2) + be16(0) + ipv4(from) + ipv4(to);
  std::string sum = be16(folded(sum16(ip)));
  ip[10] = sum[0];
  ip[11] = sum[1];
  return macBytes(dstMac) + macBytes(kGuestMac) + be16(0x0800) + ip + udp;
}

std::string dnsQuery(const std::string& name) {
  std::string q = be16(0x1234) + be16(0x0100) + be16(1) + be16(0) + be16(0) + be16(0);
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  return q + '\0' + be16(1) + be16(1);
}

// A router advertisement of high preference for 2001:db8:1::/64, autonomous and on-link.
std::string routerAdvertisement() {
  std::string src = std::string("\xfe\x80", 2) + std::string(6, '\0') +
                    std::string("\x00\x00\x00\xff\xfe\x00\x00\x01", 8);
  std::string dst = std::string("\xff\x02", 2) + std::string(13, '\0') + '\x01';
  std::string prefix = std::string("\x20\x01\x0d\xb8\x00\x01", 6) + std::string(10, '\0');
  std::string icmp = std::string("\x86\x00", 2) + be16(0) + std::string("\x40\x08", 2) +
                     be16(1800) + be32(0) + be32(0) +
                     // source link-layer address
                     std::string("\x01\x01", 2) + macBytes(kGuestMac) +
                     // prefix information: /64, on-link and autonomous
                     std::string("\x03\x04\x40\xc0", 4) + be32(86400) + be32(14400) + be32(0) +
                     prefix;
  std::string pseudo = src + dst + be32(icmp.size()) + std::string(3, '\0') + '\x3a';
  std::string sum = be16(folded(sum16(icmp, sum16(pseudo))));
  icmp[2] = sum[0];
  icmp[3] = sum[1];
  std::string ip = std::string("\x60\x00\x00\x00", 4) + be16(icmp.size()) + "\x3a\xff" + src + dst;
  return macBytes("33:33:00:00:00:01") + macBytes(kGuestMac) + be16(0x86dd) + ip + icmp;
}

// --- The probes ---------------------------------------------------------------------------------

// Counters of what leaves the host after NAT, by name.
constexpr const char* kProbes =
    "table ip probe {\n"
    "  counter forged {}\n  counter reflected {}\n  counter inbound {}\n"
    "  counter natted {}\n  counter answered {}\n"
    "  chain post {\n"
    "    type filter hook postrouting priority 300; policy accept;\n"
    "    oifname \"uplink0\" ip saddr 203.0.113.5 counter name \"forged\"\n"
    "    oifname \"uplink0\" ip daddr 10.99.0.2 udp sport 53 counter name \"reflected\"\n"
    "    oifname \"tavik0\" tcp dport 2222 counter name \"inbound\"\n"
    "    oifname \"uplink0\" ip saddr 10.99.0.1 udp dport 9999 counter name \"natted\"\n"
    "    oifname \"tavik0\" ip daddr 192.168.64.50 udp sport 53 counter name \"answered\"\n"
    "  }\n"
    "}\n";

uint64_t probe(const std::string& name) {
  std::string text = shell("nft list counter ip probe " + name);
  size_t at = text.find("packets ");
  return at == std::string::npos ? UINT64_MAX : std::stoull(text.substr(at + 8));
}

class SharedBoundary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inPrivateNamespaces()) GTEST_SKIP() << "needs root and private namespaces";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    for (const char* program : {"/usr/sbin/dnsmasq", "/usr/sbin/nft"}) {
      if (::access(program, X_OK) != 0) GTEST_SKIP() << "no " << program << " (scripts/setup.sh)";
    }
    setConsoleUser(kConsoleUid);
  }
  void TearDown() override {
    engine_.reset();
    daemon_.reset();
    shell("nft delete table ip probe");
  }

  void startDaemon(std::vector<std::string> env = {}) {
    // The guest's address is the one the daemon reserves for its MAC: the one it had before, as
    // the daemon's record of given addresses keeps it.
    ASSERT_EQ(shell(std::string("mkdir -p /run/tavik-usb-helper && echo '") + kGuestMac + " " +
                    kGuestAddress + "' > /run/tavik-usb-helper/shared-network.addresses"),
              "");
    DaemonOptions options;
    options.env = std::move(env);
    daemon_ = DaemonProcess::start(options);
    ASSERT_TRUE(daemon_->waitForSocket(kClientSocket)) << daemon_->output();
  }

  // The session with its engine connected, the host's neighbour entry for the guest's address.
  void startGuest() {
    ASSERT_EQ(startShared()["ok"], true) << daemon_->output();
    engine_ = std::make_unique<FrameEngine>(std::string("/var/run/tavik-vmnet/") + kVm + ".sock");
    ASSERT_TRUE(engine_->ok());
    ASSERT_TRUE(daemon_->waitForOutput(std::string("vmnet ") + kVm + ": engine connected"))
        << daemon_->output();
    ASSERT_EQ(shell(std::string("ip neigh replace ") + kGuestAddress + " lladdr " + kGuestMac +
                    " dev tavik0"),
              "");
    gateway_ = readFile("/sys/class/net/tavik0/address");
    gateway_.erase(gateway_.find_last_not_of('\n') + 1);
  }

  void sendFrame(const std::string& frame) {
    std::string bytes = be32(frame.size()) + frame;
    ASSERT_EQ(::write(engine_->fd(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<FrameEngine> engine_;
  std::string gateway_;
};

// Each attack, and a legitimate frame sent after it that must get through: once the legitimate
// one has been counted, the attack's frames (sent before it on the same device) have been
// handled too.
TEST_F(SharedBoundary, AGuestsAttacksAreDroppedWhileItsOwnTrafficGoesOn) {
  OutsideNetwork outside;
  ASSERT_EQ(outside.error(), "");
  startDaemon();
  startGuest();
  std::ofstream("/run/probe.nft") << kProbes;
  ASSERT_EQ(shell("nft -f /run/probe.nft"), "");
  std::string query = dnsQuery(kOutsideName);

  struct Case {
    const char* attack;
    std::function<void()> send;         // what the guest (or the LAN) sends
    std::function<std::string()> harm;  // what must not have happened: empty when it did not
    const char* legitimate;             // the probe that the legitimate traffic raises
    std::function<void()> sendLegitimate;
  };
  auto natOut = [&] {
    sendFrame(udpFrame(gateway_, kGuestAddress, kOutsideAddress, 40000, 9999, "x"));
  };
  auto dns = [&] {
    sendFrame(udpFrame(gateway_, kGuestAddress, "192.168.64.1", 40001, 53, query));
  };
  const Case cases[] = {
      {"a router advertisement gives the host a route or an address",
       [&] { sendFrame(routerAdvertisement()); },
       [] {
         std::string routes = shell("ip -6 route show default") + shell("ip -6 addr show");
         return routes.find("2001:db8:1") != std::string::npos ||
                        routes.find("default") != std::string::npos ||
                        routes.find("tvk") != std::string::npos
                    ? routes
                    : "";
       },
       "natted", natOut},
      {"a forged source leaves the uplink",
       [&] { sendFrame(udpFrame(gateway_, kForged, kOutsideAddress, 40002, 9999, "forged")); },
       [] { return probe("forged") == 0 ? "" : "forged: " + std::to_string(probe("forged")); },
       "natted", natOut},
      {"a DNS query with the victim's address as source is answered to the victim",
       [&] { sendFrame(udpFrame(gateway_, kOutsideAddress, "192.168.64.1", 53, 53, query)); },
       [] {
         return probe("reflected") == 0 ? "" : "reflected: " + std::to_string(probe("reflected"));
       },
       "answered", dns},
      {"a host on the LAN opens a connection to the guest",
       [&] {
         shell(std::string("ip netns exec outside ip route replace 192.168.64.0/24 via ") +
               kUplinkHost);
         shell(std::string("ip netns exec outside timeout 2 bash -c 'echo > /dev/tcp/") +
               kGuestAddress + "/2222'");
       },
       [] { return probe("inbound") == 0 ? "" : "inbound: " + std::to_string(probe("inbound")); },
       "natted", natOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attack);
    uint64_t before = probe(c.legitimate);
    c.send();
    c.sendLegitimate();
    EXPECT_TRUE(eventually([&] { return probe(c.legitimate) > before; }))
        << c.legitimate << " did not get through\n"
        << shell("nft list ruleset") << daemon_->output();
    EXPECT_EQ(c.harm(), "");
  }
  // What the filters dropped, they counted: the forged sources at the guest's own port (its
  // "fromGuestDropped"), the LAN's connection in the NAT table's forward chain.
  Json list = call({{"v", 1}, {"op", "vmnet.list"}});
  ASSERT_EQ(list["sessions"].size(), 1u) << list;
  EXPECT_GE(list["sessions"][0]["fromGuestDropped"].get<uint64_t>(), 2u) << list;
  std::string table = shell(std::string("nft list table ip ") + vmnet::platform::kNatTable);
  EXPECT_EQ(table.find("oifname \"tavik0\" counter packets 0 "), std::string::npos) << table;
  EXPECT_NE(table.find("oifname \"tavik0\" counter packets "), std::string::npos) << table;
}

// A run killed with a shared session leaves its bridge, NAT table and session socket: the next
// start removes them though no shared session follows, and its clean stop leaves nothing.
TEST_F(SharedBoundary, WhatAKilledRunLeftIsGoneAfterTheNextStart) {
  startDaemon();
  ASSERT_EQ(startShared()["ok"], true) << daemon_->output();
  std::string socket = std::string("/var/run/tavik-vmnet/") + kVm + ".sock";
  ASSERT_TRUE(std::filesystem::exists(socket));
  std::string gateway = readFile("/sys/class/net/tavik0/address");
  ::kill(daemon_->pid(), SIGKILL);
  daemon_->waitExit();
  ASSERT_TRUE(std::filesystem::exists("/sys/class/net/tavik0"));

  auto left = [&] {
    std::string found;
    if (std::filesystem::exists("/sys/class/net/tavik0")) found += "bridge ";
    if (shell(std::string("nft list table ip ") + vmnet::platform::kNatTable).find("<status") ==
        std::string::npos) {
      found += "table ";
    }
    if (shell(std::string("nft list table netdev ") + vmnet::platform::kPortFilterTable)
            .find("<status") == std::string::npos) {
      found += "port-filters ";
    }
    if (std::filesystem::exists(socket)) found += "socket ";
    return found;
  };
  startDaemon();
  EXPECT_EQ(left(), "") << daemon_->output();
  EXPECT_TRUE(daemon_->waitForOutput(
      "vmnet: removed what an earlier run left: the NAT table tavik_usb_helper, the port filters "
      "tavik_usb_helper, the shared bridge tavik0, 1 session sockets\n"))
      << daemon_->output();
  ::kill(daemon_->pid(), SIGTERM);
  EXPECT_EQ(daemon_->waitExit(), 0) << daemon_->output();
  EXPECT_EQ(left(), "");

  // The next shared network's gateway has the same locally administered address.
  startDaemon();
  ASSERT_EQ(startShared()["ok"], true) << daemon_->output();
  EXPECT_EQ(readFile("/sys/class/net/tavik0/address"), gateway);
  EXPECT_EQ(std::stoul(gateway.substr(0, 2), nullptr, 16) & 0x03, 0x02u) << gateway;
}

// systemd's socket takes connections and never answers: the shared start and a "list" sent
// meanwhile reply before the daemon gives up on the bus, and the shared network comes up without
// DHCP, saying so in one line.
TEST_F(SharedBoundary, ABusThatNeverAnswersHoldsUpNoRequest) {
  std::filesystem::create_directories("/run/systemd");
  int stuck = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/run/systemd/private");
  ::unlink(address.sun_path);
  ASSERT_EQ(::bind(stuck, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(stuck, 8), 0);

  startDaemon({"TAVIK_VMNET_DNSMASQ=service"});
  const std::string line =
      "vmnet shared network: 192.168.64.0/24 on tavik0; no DHCP or DNS: systemd's bus: "
      "unix:path=/run/systemd/private: no answer in time";
  EXPECT_EQ(startShared()["ok"], true) << daemon_->output();
  EXPECT_TRUE(call({{"v", 1}, {"op", "list"}}).contains("captured")) << daemon_->output();
  EXPECT_EQ(daemon_->output().find(line), std::string::npos) << daemon_->output();
  EXPECT_TRUE(daemon_->waitForOutput(line)) << daemon_->output();
  std::string out = daemon_->output();
  EXPECT_EQ(out.find("vmnet shared network: 192.168.64.0/24"),
            out.rfind("vmnet shared network: 192.168.64.0/24"))
      << out;
  ::close(stuck);
  ::unlink("/run/systemd/private");
}

}  // namespace
}  // namespace tavik::testing
