#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
};

// The system's own list (sysfs and getifaddrs).
std::unique_ptr<HostInterfaces> makeSystemHostInterfaces();

}  // namespace tavik::vmnet::platform
