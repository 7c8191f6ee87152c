#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "vmnet/platform/vmnet.h"

namespace tavik::vmnet {

// The 16 bytes of a vm id: a string of exactly 36 characters in the standard UUID form (either
// letter case). None for anything else.
std::optional<std::array<uint8_t, 16>> parseVmId(const Json& value);
inline bool isVmId(const Json& value) {
  return parseVmId(value).has_value();
}

// A MAC address as the guest reports it: six two-digit lower-case hexadecimal groups joined by
// colons, 17 characters.
bool isMacAddress(const Json& value);

// A new vm id, random, lower case.
std::string newVmId();

// The MAC of a vm id's guest when its request names none: locally administered and unicast, the
// same in every run for one id (of its 16 bytes, so either letter case gives the same).
std::string derivedMac(const std::array<uint8_t, 16>& vmId);

// The text of a vmnet status for replies: "success", "permission denied", ... and
// "vmnet status N" for a code outside 1000 to 1010.
std::string statusText(platform::Status status);

}  // namespace tavik::vmnet
