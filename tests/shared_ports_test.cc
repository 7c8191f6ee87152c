// The shared bridge against its own guests: what one session's guest sends with another's MAC,
// another's address or the gateway's, or to take the DHCP pool, goes nowhere, while DHCP, DNS and
// guest-to-guest traffic work beside it. The guests are crafted frames from the sessions' engine
// side.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "harness/client.h"
#include "harness/daemon_process.h"
#include "harness/namespaces.h"
#include "harness/session_peers.h"
#include "net/outside_network.h"

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::string;

constexpr const char* kVmA = "5c1a7e0e-2b1d-4a8e-9f3c-7d2e6b4a9c1a";
constexpr const char* kVmB = "5c1a7e0e-2b1d-4a8e-9f3c-7d2e6b4a9c1b";
const Bytes kBroadcast(6, '\xff');
const uint32_t kGateway = 0xc0a84001;  // 192.168.64.1

Bytes macBytes(const std::string& text) {
  Bytes b;
  for (size_t i = 0; i < 17; i += 3)
    b += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return b;
}
Bytes be16(uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
Bytes be32(uint32_t v) {
  return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v));
}
uint32_t addressOf(const std::string& text) {
  in_addr a{};
  ::inet_pton(AF_INET, text.c_str(), &a);
  return ntohl(a.s_addr);
}

Bytes ethernet(const Bytes& to, const Bytes& from, uint16_t type, const Bytes& payload) {
  Bytes f = to + from + be16(type) + payload;
  if (f.size() < 60) f.resize(60, '\0');
  return f;
}

Bytes arp(uint16_t operation, const Bytes& senderMac, uint32_t sender, const Bytes& targetMac,
          uint32_t target) {
  return be16(1) + be16(0x0800) + Bytes{6, 4} + be16(operation) + senderMac + be32(sender) +
         targetMac + be32(target);
}

Bytes udp(uint32_t from, uint32_t to, uint16_t sport, uint16_t dport, const Bytes& payload) {
  Bytes ip = Bytes{0x45, 0} + be16(static_cast<uint16_t>(28 + payload.size())) + be16(1) + be16(0) +
             Bytes{64, 17} + be16(0) + be32(from) + be32(to);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) {
    sum += static_cast<uint8_t>(ip[i]) << 8 | static_cast<uint8_t>(ip[i + 1]);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  Bytes checksum = be16(static_cast<uint16_t>(~sum));
  ip[10] = checksum[0];
  ip[11] = checksum[1];
  return ip + be16(sport) + be16(dport) + be16(static_cast<uint16_t>(8 + payload.size())) +
         be16(0) + payload;
}

// A DHCP request of the type (1 discover, 3 request) for the client MAC, replies broadcast.
Bytes dhcp(uint8_t type, const Bytes& chaddr, uint32_t xid, uint32_t requested = 0) {
  Bytes b = Bytes{1, 1, 6, 0} + be32(xid) + be16(0) + be16(0x8000) + Bytes(16, '\0') + chaddr +
            Bytes(10 + 64 + 128, '\0') + Bytes{0x63, static_cast<char>(0x82), 0x53, 0x63} +
            Bytes{53, 1, static_cast<char>(type)};
  if (requested != 0) b += Bytes{50, 4} + be32(requested) + Bytes{54, 4} + be32(kGateway);
  return b + Bytes{static_cast<char>(255)};
}

// A guest: its session's engine connection, frame by frame.
struct Guest {
  std::string mac;
  Bytes macB;
  std::unique_ptr<FrameEngine> engine;
  uint32_t address = 0;  // the one reserved for its MAC

  bool send(const Bytes& frame) {
    Bytes framed = be32(static_cast<uint32_t>(frame.size())) + frame;
    return ::write(engine->fd(), framed.data(), framed.size()) ==
           static_cast<ssize_t>(framed.size());
  }
  // The first frame that comes within the timeout and passes the test.
  std::optional<Bytes> await(const std::function<bool(const Bytes&)>& test,
                             std::chrono::milliseconds timeout = 3s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    Bytes in;
    for (;;) {
      while (in.size() >= 4) {
        uint32_t n = static_cast<uint8_t>(in[0]) << 24 | static_cast<uint8_t>(in[1]) << 16 |
                     static_cast<uint8_t>(in[2]) << 8 | static_cast<uint8_t>(in[3]);
        if (in.size() < 4 + n) break;
        Bytes frame = in.substr(4, n);
        in.erase(0, 4 + n);
        if (test(frame)) return frame;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{engine->fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t got = ::read(engine->fd(), buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      in.append(buffer, static_cast<size_t>(got));
    }
  }
};

bool isUdpFrom(const Bytes& f, uint16_t sport) {
  return f.size() >= 42 && f[12] == 0x08 && f[13] == 0 && f[23] == 17 &&
         (static_cast<uint8_t>(f[34]) << 8 | static_cast<uint8_t>(f[35])) == sport;
}
// A DHCP reply of the type for the transaction: its offered address, else 0.
uint32_t dhcpReply(const Bytes& f, uint8_t type, uint32_t xid) {
  if (!isUdpFrom(f, 67) || f.size() < 42 + 240 || f.substr(46, 4) != be32(xid)) return 0;
  for (size_t at = 42 + 240; at + 2 < f.size() && f[at] != static_cast<char>(255);
       at += 2 + static_cast<uint8_t>(f[at + 1])) {
    if (f[at] == 53 && f[at + 2] == static_cast<char>(type)) {
      return static_cast<uint32_t>(static_cast<uint8_t>(f[58])) << 24 |
             static_cast<uint8_t>(f[59]) << 16 | static_cast<uint8_t>(f[60]) << 8 |
             static_cast<uint8_t>(f[61]);
    }
  }
  return 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Json call(const Json& message) {
  auto reply = parseJson(request(compactText(message), kConsoleUid));
  return reply ? *reply : Json();
}

uint64_t droppedAt(const std::string& port) {
  std::string listing = shell("nft list counter netdev tavik_usb_helper port_" + port);
  size_t at = listing.find("packets ");
  return at == std::string::npos ? 0 : std::stoull(listing.substr(at + 8));
}

class SharedPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = sharedNetworkUnavailable(); !why.empty()) GTEST_SKIP() << why;
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << 1;
    std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << 1;
    setConsoleUser(kConsoleUid);
    daemon_ = DaemonProcess::start(DaemonOptions{});
    ASSERT_TRUE(daemon_->waitForSocket(kClientSocket)) << daemon_->output();
    a_ = start(kVmA, "02:00:00:00:00:0a");
    b_ = start(kVmB, "02:00:00:00:00:0b");
    ASSERT_TRUE(a_.engine && b_.engine);
    // dnsmasq answers once it is up.
    ASSERT_TRUE(eventually([] {
      return shell("ss -Hlun sport = :67").find(":67") != std::string::npos;
    })) << daemon_->output();
  }
  Guest start(const char* vm, const std::string& mac) {
    Json reply =
        call({{"v", 1}, {"op", "vmnet.start"}, {"id", vm}, {"mode", "shared"}, {"mac", mac}});
    Guest g{mac, macBytes(mac), nullptr, 0};
    EXPECT_EQ(reply["ok"], true) << daemon_->output();
    if (reply["ok"] != true) return g;
    g.engine = std::make_unique<FrameEngine>(reply["socket"].get<std::string>());
    std::string entry =
        readFile("/run/tavik-usb-helper/shared-network.hosts/" + std::string(mac)
                                                                     .replace(2, 1, "-")
                                                                     .replace(5, 1, "-")
                                                                     .replace(8, 1, "-")
                                                                     .replace(11, 1, "-")
                                                                     .replace(14, 1, "-"));
    EXPECT_EQ(entry.rfind(mac + ",", 0), 0u) << entry;
    g.address = addressOf(entry.substr(18, entry.size() - 19));
    return g;
  }
  // The guest's DHCP exchange: the address it was acked, else 0.
  uint32_t lease(Guest& g, uint32_t xid) {
    g.send(ethernet(kBroadcast, g.macB, 0x0800, udp(0, 0xffffffff, 68, 67, dhcp(1, g.macB, xid))));
    uint32_t offered = 0;
    g.await([&](const Bytes& f) { return (offered = dhcpReply(f, 2, xid)) != 0; }, 10s);
    if (offered == 0) return 0;
    g.send(ethernet(kBroadcast, g.macB, 0x0800,
                    udp(0, 0xffffffff, 68, 67, dhcp(3, g.macB, xid, offered))));
    uint32_t acked = 0;
    g.await([&](const Bytes& f) { return (acked = dhcpReply(f, 5, xid)) != 0; }, 10s);
    return acked;
  }
  std::string fdbPortOf(const std::string& mac) {
    std::istringstream lines(shell("bridge fdb show br tavik0"));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(mac + " dev ", 0) == 0) return line.substr(22, line.find(' ', 22) - 22);
    }
    return "(none)";
  }
  std::string neighbourOf(uint32_t address) {
    in_addr a{htonl(address)};
    return shell(std::string("ip neigh show ") + ::inet_ntoa(a) + " dev tavik0");
  }
  std::unique_ptr<DaemonProcess> daemon_;
  Guest a_, b_;
};

TEST_F(SharedPorts, EachGuestLeasesItsReservedAddressAndReachesDnsAndTheOtherGuest) {
  ASSERT_NE(a_.address, b_.address);
  EXPECT_EQ(lease(a_, 0x1001), a_.address) << daemon_->output();
  EXPECT_EQ(lease(b_, 0x1002), b_.address) << daemon_->output();

  // The host learns each guest from its ARP request for the gateway.
  for (Guest* g : {&a_, &b_}) {
    g->send(ethernet(kBroadcast, g->macB, 0x0806,
                     arp(1, g->macB, g->address, Bytes(6, '\0'), kGateway)));
  }
  ASSERT_TRUE(
      eventually([&] { return neighbourOf(a_.address).find(a_.mac) != std::string::npos; }));

  // DNS: the forwarder answers (it has no upstream here, so with an error, but it answers).
  Bytes query = be16(0x4242) + be16(0x0100) + be16(1) + be16(0) + be16(0) + be16(0) + Bytes{7} +
                "example" + Bytes{3} + "com" + Bytes{0} + be16(1) + be16(1);
  a_.send(ethernet(kBroadcast, a_.macB, 0x0800, udp(a_.address, kGateway, 5353, 53, query)));
  EXPECT_TRUE(a_.await(
      [](const Bytes& f) { return isUdpFrom(f, 53) && f.substr(42, 2) == be16(0x4242); }, 5s));

  // Guest to guest, both ways.
  a_.send(ethernet(b_.macB, a_.macB, 0x0800, udp(a_.address, b_.address, 4000, 4001, "from a")));
  EXPECT_TRUE(b_.await([](const Bytes& f) { return f.find("from a") != Bytes::npos; }));
  b_.send(ethernet(a_.macB, b_.macB, 0x0800, udp(b_.address, a_.address, 4001, 4000, "from b")));
  EXPECT_TRUE(a_.await([](const Bytes& f) { return f.find("from b") != Bytes::npos; }));
  EXPECT_EQ(droppedAt("tvk0") + droppedAt("tvk1"), 0u);
}

// What guest B sends to pass for guest A or the gateway: dropped at B's port, counted there, and
// what it aimed at (the bridge's entry for A's MAC, the host's neighbour entry for A, guest A's
// own view) unchanged; A's legitimate traffic goes on.
TEST_F(SharedPorts, AttacksFromOneGuestAreDroppedAtItsPortAndChangeNothing) {
  // A is known: to the bridge (its MAC on tvk0) and to the host (its address at its MAC).
  a_.send(
      ethernet(kBroadcast, a_.macB, 0x0806, arp(1, a_.macB, a_.address, Bytes(6, '\0'), kGateway)));
  ASSERT_TRUE(eventually([&] { return fdbPortOf(a_.mac) == "tvk0"; }))
      << shell("bridge fdb show br tavik0");
  ASSERT_TRUE(eventually([&] { return neighbourOf(a_.address).find(a_.mac) != std::string::npos; }))
      << neighbourOf(a_.address);
  const Bytes someone = macBytes("02:00:00:00:00:99");
  const struct {
    const char* what;
    Bytes frame;
  } attacks[] = {
      {"a frame with A's MAC as source",
       ethernet(kBroadcast, a_.macB, 0x0800, udp(b_.address, 0xffffffff, 9, 9, "as a"))},
      {"an ARP reply claiming the gateway's address, to A",
       ethernet(a_.macB, b_.macB, 0x0806, arp(2, b_.macB, kGateway, a_.macB, a_.address))},
      {"an ARP reply claiming A's address, to the host",
       ethernet(kBroadcast, b_.macB, 0x0806, arp(2, b_.macB, a_.address, kBroadcast, kGateway))},
      {"a gratuitous ARP for A's address",
       ethernet(kBroadcast, b_.macB, 0x0806,
                arp(1, b_.macB, a_.address, Bytes(6, '\0'), a_.address))},
      {"an ARP whose sender MAC is not the frame's",
       ethernet(kBroadcast, b_.macB, 0x0806,
                arp(1, someone, b_.address, Bytes(6, '\0'), kGateway))},
      {"IPv4 from A's address",
       ethernet(a_.macB, b_.macB, 0x0800, udp(a_.address, a_.address, 9, 9, "forged"))},
      {"a DHCP request for another MAC",
       ethernet(kBroadcast, b_.macB, 0x0800, udp(0, 0xffffffff, 68, 67, dhcp(1, someone, 0x2001)))},
      {"IPv6", ethernet(kBroadcast, b_.macB, 0x86dd, Bytes(40, '\0'))},
      {"a VLAN-tagged ARP claiming A's address",
       ethernet(kBroadcast, b_.macB, 0x8100,
                be16(7) + be16(0x0806) + arp(2, b_.macB, a_.address, kBroadcast, kGateway))},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.what);
    uint64_t before = droppedAt("tvk1");
    ASSERT_TRUE(b_.send(attack.frame));
    EXPECT_TRUE(eventually([&] { return droppedAt("tvk1") == before + 1; }, 3s))
        << droppedAt("tvk1");
    EXPECT_FALSE(a_.await([&](const Bytes& f) { return f == attack.frame; }, 300ms));
    EXPECT_EQ(fdbPortOf(a_.mac), "tvk0");
    EXPECT_NE(neighbourOf(a_.address).find(a_.mac), std::string::npos) << neighbourOf(a_.address);
  }
  EXPECT_EQ(lease(a_, 0x2002), a_.address);
  EXPECT_EQ(droppedAt("tvk0"), 0u);
  // The session's own count shows them: B's "fromGuestDropped" is its port's.
  std::this_thread::sleep_for(250ms);  // past the count a report may reuse
  Json list = call({{"v", 1}, {"op", "vmnet.list"}});
  ASSERT_EQ(list["sessions"].size(), 2u) << list;
  for (const Json& session : list["sessions"]) {
    uint64_t expected = session["id"] == kVmB ? std::size(attacks) : 0;
    EXPECT_EQ(session["fromGuestDropped"], expected) << session;
  }
}

// B asks for the pool with a random client MAC each time: no lease; its own request still gets
// its one address, and the lease file holds that one.
TEST_F(SharedPorts, ADhcpPoolFloodGetsNoLeaseAndTheFloodersOwnRequestOne) {
  std::mt19937 random(27);
  for (uint32_t n = 0; n < 40; ++n) {
    Bytes chaddr(1, 0x02);
    chaddr += be32(random());
    chaddr += static_cast<char>(n);
    b_.send(ethernet(kBroadcast, b_.macB, 0x0800,
                     udp(0, 0xffffffff, 68, 67, dhcp(1, chaddr, 0x3000 + n))));
    b_.send(ethernet(kBroadcast, chaddr, 0x0800,
                     udp(0, 0xffffffff, 68, 67, dhcp(1, chaddr, 0x3100 + n))));
  }
  EXPECT_FALSE(b_.await([](const Bytes& f) { return isUdpFrom(f, 67); }, 2s));
  EXPECT_EQ(droppedAt("tvk1"), 80u);
  EXPECT_EQ(lease(b_, 0x3fff), b_.address);
  std::string leases;
  ASSERT_TRUE(eventually([&] {
    leases = readFile("/run/tavik-usb-helper/shared-network.leases");
    return !leases.empty();
  })) << daemon_->output();
  EXPECT_EQ(std::count(leases.begin(), leases.end(), '\n'), 1) << leases;
  EXPECT_NE(leases.find(b_.mac), std::string::npos) << leases;
}

// A session's port filter goes with it, the table with the daemon.
TEST_F(SharedPorts, APortsFilterGoesWithItsSessionAndTheTableWithTheDaemon) {
  EXPECT_NE(shell("nft list chain netdev tavik_usb_helper port_tvk1").find("device \"tvk1\""),
            std::string::npos);
  EXPECT_EQ(call({{"v", 1}, {"op", "vmnet.stop"}, {"id", kVmB}})["stopped"], 1);
  std::string table = shell("nft list table netdev tavik_usb_helper");
  EXPECT_EQ(table.find("tvk1"), std::string::npos) << table;
  EXPECT_FALSE(
      std::filesystem::exists("/run/tavik-usb-helper/shared-network.hosts/02-00-00-00-00-0b"));
  EXPECT_NE(shell("nft list chain netdev tavik_usb_helper port_tvk0").find("device \"tvk0\""),
            std::string::npos);
  ::kill(daemon_->pid(), SIGTERM);
  daemon_->waitExit();
  EXPECT_NE(shell("nft list table netdev tavik_usb_helper").find("No such file"),
            std::string::npos);
}

}  // namespace
}  // namespace tavik::testing
