// One port's filter in the kernel, frame by frame: crafted frames written into a TAP device whose
// ingress chain the filter made, each either passed or dropped and counted. The cases sit on both
// sides of each test the chain makes, so that a rule that lets through more than it should, or a
// quick first rule that catches more than the full rules would, shows here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "harness/namespaces.h"
#include "net/outside_network.h"
#include "vmnet/platform/port_filter_linux.h"

namespace tavik::testing {
namespace {

namespace platform = tavik::vmnet::platform;
using Bytes = std::string;

constexpr const char* kPort = "tvk7";
constexpr const char* kMac = "52:54:00:12:34:56";
const Bytes kOwnMac("\x52\x54\x00\x12\x34\x56", 6);
const Bytes kOtherMac("\x52\x54\x00\x12\x34\x57", 6);
const Bytes kBroadcast(6, '\xff');
constexpr uint32_t kAddress = 0xc0a84002;  // 192.168.64.2
constexpr uint32_t kGateway = 0xc0a84001;
constexpr uint32_t kSubnetBroadcast = 0xc0a840ff;
constexpr uint32_t kOutside = 0x0a000009;  // 10.0.0.9

Bytes be16(uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
Bytes be32(uint32_t v) {
  return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v));
}

Bytes ethernet(const Bytes& from, uint16_t type, const Bytes& payload) {
  Bytes f = kBroadcast + from + be16(type) + payload;
  if (f.size() < 60) f.resize(60, '\0');
  return f;
}

// An IPv4 header (no options) and a transport header whose first four bytes are the ports.
Bytes ipv4(uint32_t from, uint32_t to, uint8_t protocol, uint16_t dport, const Bytes& body = {},
           uint16_t fragment = 0) {
  Bytes transport =
      be16(40000) + be16(dport) + be16(static_cast<uint16_t>(8 + body.size())) + be16(0) + body;
  if (protocol == 6) transport += Bytes(12, '\0');
  return Bytes{0x45, 0} + be16(static_cast<uint16_t>(20 + transport.size())) + be16(1) +
         be16(fragment) + Bytes{64, static_cast<char>(protocol)} + be16(0) + be32(from) + be32(to) +
         transport;
}

// A DHCP BOOTREQUEST's fixed part for the client MAC.
Bytes dhcpBody(const Bytes& chaddr) {
  return Bytes{1, 1, 6, 0} + be32(7) + Bytes(20, '\0') + chaddr + Bytes(10 + 64 + 128, '\0');
}

class PortFilterFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVIK_REQUIRE_NAMESPACES();
    tap_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tap_, 0) << std::strerror(errno);
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(request.ifr_name, kPort, IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(tap_, TUNSETIFF, &request), 0) << std::strerror(errno);
    ASSERT_EQ(shell(std::string("ip link set ") + kPort + " up"), "");
    ASSERT_EQ(filter_.add(kPort, {kMac, kAddress, kGateway, kSubnetBroadcast}), "");
  }
  void TearDown() override {
    if (tap_ >= 0) ::close(tap_);
  }

  // Whether the port's chain dropped the frame; nullopt when the count cannot be read.
  std::optional<bool> dropped(const Bytes& frame) {
    auto before = filter_.dropped(kPort, platform::PortFilter::Age::kNow);
    if (!before) return std::nullopt;
    if (::write(tap_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
      return std::nullopt;
    }
    auto after = filter_.dropped(kPort, platform::PortFilter::Age::kNow);
    if (!after) return std::nullopt;
    return *after != *before;
  }

  int tap_ = -1;
  platform::PortFilter filter_{"/usr/sbin/nft"};
};

TEST_F(PortFilterFrames, EachFramePassesOrIsDroppedAsTheSessionsRulesHaveIt) {
  constexpr uint16_t kMoreFragments = 0x2000;
  const struct {
    const char* what;
    Bytes frame;
    bool dropped;
  } cases[] = {
      {"TCP from the session's MAC and address",
       ethernet(kOwnMac, 0x0800, ipv4(kAddress, kOutside, 6, 443)), false},
      {"DNS to the gateway", ethernet(kOwnMac, 0x0800, ipv4(kAddress, kGateway, 17, 53)), false},
      {"TCP to port 67 (only UDP there is DHCP)",
       ethernet(kOwnMac, 0x0800, ipv4(kAddress, kGateway, 6, 67)), false},
      {"a DHCP request for its own MAC, from 0.0.0.0",
       ethernet(kOwnMac, 0x0800, ipv4(0, 0xffffffff, 17, 67, dhcpBody(kOwnMac))), false},
      {"a DHCP request for its own MAC, from its address",
       ethernet(kOwnMac, 0x0800, ipv4(kAddress, kGateway, 17, 67, dhcpBody(kOwnMac))), false},
      {"a DHCP request for another MAC, from its address",
       ethernet(kOwnMac, 0x0800, ipv4(kAddress, kGateway, 17, 67, dhcpBody(kOtherMac))), true},
      {"a fragment to an outside address",
       ethernet(kOwnMac, 0x0800, ipv4(kAddress, kOutside, 17, 9, {}, kMoreFragments)), false},
      {"a first fragment to the gateway",
       ethernet(kOwnMac, 0x0800, ipv4(kAddress, kGateway, 17, 53, {}, kMoreFragments)), true},
      {"a later fragment to the subnet's broadcast",
       ethernet(kOwnMac, 0x0800, ipv4(kAddress, kSubnetBroadcast, 17, 53, {}, 0x0010)), true},
      {"IPv4 from another address", ethernet(kOwnMac, 0x0800, ipv4(kGateway, kOutside, 6, 443)),
       true},
      {"IPv4 from another MAC", ethernet(kOtherMac, 0x0800, ipv4(kAddress, kOutside, 6, 443)),
       true},
      {"VLAN-tagged IPv4 from the session's MAC and address",
       ethernet(kOwnMac, 0x8100, be16(7) + be16(0x0800) + ipv4(kAddress, kOutside, 6, 443)), true},
      {"another EtherType from the session's MAC", ethernet(kOwnMac, 0x88b5, Bytes(46, 'x')),
       false},
      {"another EtherType from another MAC", ethernet(kOtherMac, 0x88b5, Bytes(46, 'x')), true},
      {"IPv6 from the session's MAC", ethernet(kOwnMac, 0x86dd, Bytes(40, '\0')), true},
      {"RARP from the session's MAC", ethernet(kOwnMac, 0x8035, Bytes(28, '\0')), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dropped(c.frame), std::optional<bool>(c.dropped));
  }
}

}  // namespace
}  // namespace tavik::testing
