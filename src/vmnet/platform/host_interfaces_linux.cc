/*
 * Describes the host's network interfaces from sysfs, if_nameindex and getifaddrs, and judges what
 * role an interface has for bridging. Listing takes the names from the system and classifies each
 * from its directory under /sys/class/net. The role check walks a tree under a given root, from a
 * bridge to its ports and down to the device behind them. Missing files are taken as absent
 * features, since an interface can vanish between two reads.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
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
    // The prefix has 8 characters, so "DEVTYPE=bridge" gives "bridge".
    if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
  }
  return {};
}

// ARPHRD_ETHER, the link type of Ethernet-like interfaces.
bool isEthernetLink(const std::string& name) {
  std::ifstream type("/sys/class/net/" + name + "/type");
  int value = -1;
  type >> value;
  // A file that cannot be opened leaves -1 and text that is no number stores 0, so neither passes
  // for 1.
  return value == 1;
}

// A plain name of an interface, which a path cannot be made to leave its directory with.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Whether a device of the machine stands behind the interface, or behind one it sits on (its
// "lower_" links: the ports of a bond, the NIC of a VLAN), at most `depth` such steps down.
bool onMachineDevice(const std::filesystem::path& root, const std::string& name, int depth) {
  std::error_code error;
  if (std::filesystem::exists(root / name / "device", error)) return true;
  // The limit also ends a walk through links that form a loop. Two steps reach the NIC under a
  // VLAN on a bond: bond0.10, bond0, eth0.
  if (depth == 0) return false;
  // With the error code, a directory that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(root / name, error)) {
    std::string link = entry.path().filename();
    if (link.starts_with("lower_") && isPlainName(link.substr(6)) &&
        onMachineDevice(root, link.substr(6), depth - 1)) {
      return true;
    }
  }
  return false;
}

class SystemHostInterfaces final : public HostInterfaces {
 public:
  explicit SystemHostInterfaces(std::optional<std::vector<std::string>> bridgedInterfaces)
      : bridgedInterfaces_(std::move(bridgedInterfaces)) {}

  bool admitsBridging(const std::string& name) override {
    // With a setting in place sysfs is not read and the role is passed as kOther; without one the
    // role is read afresh on each call.
    BridgingRole role =
        bridgedInterfaces_ ? BridgingRole::kOther : bridgingRoleIn("/sys/class/net", name);
    // Qualified, since the plain name would find this method, which hides the free function.
    return platform::admitsBridging(name, role, bridgedInterfaces_);
  }

  std::optional<std::vector<HostInterfaceInfo>> all() override {
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr) return std::nullopt;
    std::vector<HostInterfaceInfo> list;
    // The array ends with an entry of index 0 and null name. describe copies the name, so the list
    // outlives the array.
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
    // An interface can appear several times, once per address; the AF_PACKET entry carries the
    // link-level one. ifa_addr may be null.
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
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
    // The special kinds are tested before the link type, because they usually report the Ethernet
    // type as well. An interface that matches nothing keeps type and display empty.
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

  // Const and the only state here, so concurrent calls need no lock.
  const std::optional<std::vector<std::string>> bridgedInterfaces_;
};

}  // namespace

BridgingRole bridgingRoleIn(const std::string& netRoot, const std::string& name) {
  if (!isPlainName(name)) return BridgingRole::kOther;
  std::filesystem::path root(netRoot);
  std::error_code error;
  // Bridges come first, as their own link type is Ethernet too. One port on a machine device is
  // enough: a bridge of eth0 and a veth is a LAN bridge, one with the veth alone or no ports an
  // internal one.
  if (std::filesystem::exists(root / name / "bridge", error)) {
    for (const auto& port : std::filesystem::directory_iterator(root / name / "brif", error)) {
      if (onMachineDevice(root, port.path().filename(), 2)) return BridgingRole::kLanBridge;
    }
    return BridgingRole::kInternalBridge;
  }
  std::ifstream type(root / name / "type");
  int link = -1;
  type >> link;
  if (link != 1) return BridgingRole::kOther;  // ARPHRD_ETHER
  for (const char* not_ : {"wireless", "phy80211", "master", "bonding", "tun_flags", "macvtap"}) {
    if (std::filesystem::exists(root / name / not_, error)) return BridgingRole::kOther;
  }
  return BridgingRole::kWiredNic;
}

std::unique_ptr<HostInterfaces> makeSystemHostInterfaces(
    std::optional<std::vector<std::string>> bridgedInterfaces) {
  return std::make_unique<SystemHostInterfaces>(std::move(bridgedInterfaces));
}

}  // namespace tavik::vmnet::platform
