#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::vmnet::platform {

// The daemon setting that chooses the shared network's subnet, read at start.
inline constexpr const char* kSharedSubnetSetting = "TAVIK_VMNET_SHARED_SUBNET";

// The private IPv4 subnet of the shared network. Addresses are in host byte order. The host takes
// the first address on the shared bridge; guests get the rest but the broadcast address by DHCP.
struct SharedSubnet {
  uint32_t network = 0;
  int prefix = 0;

  uint32_t mask() const { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }
  uint32_t broadcast() const { return network | ~mask(); }
  uint32_t hostAddress() const { return network + 1; }
  uint32_t firstLease() const { return network + 2; }
  uint32_t lastLease() const { return broadcast() - 1; }
  bool contains(uint32_t address) const { return (address & mask()) == network; }
  // Whether the two subnets share an address.
  bool overlaps(const SharedSubnet& other) const;
  std::string text() const;  // "192.168.64.0/24"
  bool operator==(const SharedSubnet&) const = default;
};

// The platform's own default: the host is 192.168.64.1.
inline constexpr SharedSubnet kDefaultSharedSubnet{0xc0a84000, 24};

// "a.b.c.d" in host byte order.
std::string ipv4Text(uint32_t address);

// Parses the setting: a network "a.b.c.d/n" with no host bits set, n from 8 to 30, inside one of
// the private ranges (10/8, 172.16/12, 192.168/16). Nothing, with the reason, for anything else.
std::optional<SharedSubnet> parseSharedSubnet(std::string_view text, std::string* why);

}  // namespace tavik::vmnet::platform
