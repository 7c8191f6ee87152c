/*
 * Answers each query from the kernel's current state and keeps nothing between calls, so
 * concurrent callers share no data. Listing takes names from if_nameindex, then classifies each
 * through its sysfs entries. Address lookup walks getifaddrs instead and does not depend on a
 * listing having been made.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "vmnet/platform/host_interfaces.h"

namespace tavik::vmnet::platform {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The DEVTYPE of the interface's uevent, empty when it has none.
std::string deviceType(const std::string& name) {
  std::ifstream uevent("/sys/class/net/" + name + "/uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    // Matches only at the start of the line: "DEVTYPE=vlan" yields "vlan", the text after the
    // 8-character prefix.
    if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
  }
  return {};
}

// ARPHRD_ETHER, the link type of Ethernet-like interfaces.
bool isEthernetLink(const std::string& name) {
  std::ifstream type("/sys/class/net/" + name + "/type");
  // If the file cannot be opened, the extraction leaves -1, so an interface that has vanished is
  // not Ethernet.
  int value = -1;
  type >> value;
  return value == 1;
}

class SystemHostInterfaces final : public HostInterfaces {
 public:
  std::optional<std::vector<HostInterfaceInfo>> all() override {
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr) return std::nullopt;
    std::vector<HostInterfaceInfo> list;
    // The array ends with an entry of index 0 and a null name.
    for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
      list.push_back(describe(n->if_name));
    }
    ::if_freenameindex(names);
    return list;
  }

  std::optional<LinkAddress> linkAddress(const std::string& name) override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<LinkAddress> found;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // An interface has one entry per address, and ifa_addr may be null; only AF_PACKET entries
      // carry the link-level address.
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
      if (a->ifa_name == nullptr || name != a->ifa_name) continue;
      const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      if (link->sll_halen != 6) continue;
      LinkAddress address;
      std::memcpy(address.data(), link->sll_addr, address.size());
      found = address;
      break;
    }
    ::freeifaddrs(list);
    return found;
  }

 private:
  static HostInterfaceInfo describe(const std::string& name) {
    HostInterfaceInfo info{name, std::nullopt, std::nullopt};
    std::string kind = deviceType(name);
    std::string base = "/sys/class/net/" + name;
    // Bridges, bonds, VLANs and Wi-Fi usually report link type 1 too, so the Ethernet test must
    // come last. Loopback (772) matches nothing and keeps both fields empty.
    if (kind == "bridge" || exists(base + "/bridge")) {
      info.type = "Bridge";
      info.display = "Bridge";
    } else if (kind == "bond" || exists(base + "/bonding")) {
      info.type = "Bond";
      info.display = "Bond";
    } else if (kind == "vlan") {
      info.type = "VLAN";
      info.display = "VLAN";
    } else if (kind == "wlan" || exists(base + "/wireless") || exists(base + "/phy80211")) {
      info.type = "IEEE80211";
      info.display = "Wi-Fi";
    } else if (isEthernetLink(name)) {
      info.type = "Ethernet";
      info.display = "Ethernet";
    }
    return info;
  }
};

}  // namespace

std::unique_ptr<HostInterfaces> makeSystemHostInterfaces() {
  return std::make_unique<SystemHostInterfaces>();
}

}  // namespace tavik::vmnet::platform
