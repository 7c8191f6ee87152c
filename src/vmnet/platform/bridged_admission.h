#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::vmnet::platform {

// What an interface of the host is to bridged mode.
enum class BridgingRole {
  kWiredNic,        // a wired Ethernet NIC of its own, no port of a bridge or bond
  kLanBridge,       // a bridge with a NIC among its ports: the NIC's LAN
  kInternalBridge,  // a bridge without one: a network some manager keeps inside the host
  kOther,           // anything else, or gone
};

// The daemon's setting that lists, comma-separated, the bridges and NICs a bridged start may use
// in place of the default rule.
inline constexpr const char* kBridgedInterfacesSetting = "TAVIK_VMNET_BRIDGED_INTERFACES";

// The names of the setting's value: split at commas, blanks around each name dropped, empty
// items skipped. An empty value lists nothing: no bridged start is admitted.
std::vector<std::string> parseInterfaceList(std::string_view value);

// The setting as the environment has it now; none when it is not set.
std::optional<std::vector<std::string>> bridgedInterfacesFromEnvironment();

// Whether a bridged start may use the interface: the names the setting lists when it is set,
// else the wired NICs and the LAN bridges. A bridge without a NIC is another manager's network
// (a container or VM network with its own policies), which bridging a guest onto would bypass.
bool admitsBridging(const std::string& name, BridgingRole role,
                    const std::optional<std::vector<std::string>>& listed);

}  // namespace tavik::vmnet::platform
