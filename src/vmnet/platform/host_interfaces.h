#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vmnet/platform/bridged_admission.h"

namespace tavik::vmnet::platform {

// One network interface of the host as the system describes it.
struct HostInterfaceInfo {
  std::string name;                    // the interface (BSD) name
  std::optional<std::string> display;  // a text for people, when the system has one
  std::optional<std::string> type;     // "Ethernet", "IEEE80211", "Bridge", "Bond", "VLAN"
};

using LinkAddress = std::array<uint8_t, 6>;

// The host's network interfaces. Thread-safe; every call asks the system anew.
class HostInterfaces {
 public:
  virtual ~HostInterfaces() = default;
  // Every interface the system knows, in its order; none when they cannot be listed.
  virtual std::optional<std::vector<HostInterfaceInfo>> all() = 0;
  // The 6-byte link-level address of the named interface; none when it has none or is unknown.
  virtual std::optional<LinkAddress> linkAddress(const std::string& name) = 0;
  // Whether a bridged start may use the named interface (bridged_admission.h): by the daemon's
  // setting, else by what the interface is now.
  virtual bool admitsBridging(const std::string& name) = 0;
};

// The system's own list (sysfs and getifaddrs), with the bridged setting as it is when this is
// made (at the daemon's start).
std::unique_ptr<HostInterfaces> makeSystemHostInterfaces(
    std::optional<std::vector<std::string>> bridgedInterfaces = bridgedInterfacesFromEnvironment());

// What the named interface is to bridged mode, read from a tree laid out as /sys/class/net
// (`netRoot`). A port is a NIC when a device of the machine stands behind it, or when it sits on
// one (a bond of NICs, a VLAN of one): a veth's other end, a TAP device or a dummy is another
// manager's guest or network, not a LAN.
BridgingRole bridgingRoleIn(const std::string& netRoot, const std::string& name);

}  // namespace tavik::vmnet::platform
