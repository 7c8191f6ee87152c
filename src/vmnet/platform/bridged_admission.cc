/*
 * Decides which host interfaces a bridged start may use. The setting's text is cut into a list of
 * names, and that list, when there is one, takes the place of the choice by role.
 */
#include "vmnet/platform/bridged_admission.h"

#include <algorithm>
#include <cstdlib>

namespace tavik::vmnet::platform {

std::vector<std::string> parseInterfaceList(std::string_view value) {
  std::vector<std::string> names;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    // Without a comma, substr(0, npos) has already taken the whole rest, so the empty view ends
    // the loop.
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    size_t first = item.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    size_t last = item.find_last_not_of(" \t");
    names.emplace_back(item.substr(first, last - first + 1));
  }
  return names;
}

std::optional<std::vector<std::string>> bridgedInterfacesFromEnvironment() {
  const char* value = std::getenv(kBridgedInterfacesSetting);
  if (value == nullptr) return std::nullopt;
  return parseInterfaceList(value);
}

bool admitsBridging(const std::string& name, BridgingRole role,
                    const std::optional<std::vector<std::string>>& listed) {
  // Names must match whole and in case; the role is not looked at here.
  if (listed) return std::find(listed->begin(), listed->end(), name) != listed->end();
  return role == BridgingRole::kWiredNic || role == BridgingRole::kLanBridge;
}

}  // namespace tavik::vmnet::platform
