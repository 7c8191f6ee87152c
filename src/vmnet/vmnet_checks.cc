#include "vmnet/vmnet_checks.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <regex>

namespace tavik::vmnet {

std::optional<std::array<uint8_t, 16>> parseVmId(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // uuid_parse reads the first 36 characters only; a longer text would pass with it.
  if (text.size() != 36) return std::nullopt;
  uuid_t bytes;
  if (uuid_parse(text.c_str(), bytes) != 0) return std::nullopt;
  std::array<uint8_t, 16> id;
  std::copy(std::begin(bytes), std::end(bytes), id.begin());
  return id;
}

bool isMacAddress(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 17) return false;
  // Built on the first call and kept, as compiling a regex costs far more than matching 17
  // characters. Upper-case digits fail: "02:00:00:00:00:0A" is refused.
  static const std::regex kMac("^([0-9a-f]{2}:){5}[0-9a-f]{2}$");
  return std::regex_match(text, kMac);
}

std::string newVmId() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  char text[37];
  uuid_unparse_lower(bytes, text);
  return text;
}

std::string derivedMac(const std::array<uint8_t, 16>& vmId) {
  // FNV-1a over the id's bytes: a fixed spread, so ids that differ in one byte differ in their MAC.
  uint64_t hash = 0xcbf29ce484222325;
  for (uint8_t byte : vmId) hash = (hash ^ byte) * 0x100000001b3;
  std::array<uint8_t, 6> mac;
  for (size_t i = 0; i < mac.size(); ++i) mac[i] = static_cast<uint8_t>(hash >> (8 * i));
  mac[0] = static_cast<uint8_t>((mac[0] & 0xfc) | 0x02);  // locally administered, unicast
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

std::string statusText(platform::Status status) {
  static const char* const kTexts[] = {
      "success",          "failure",
      "memory failure",   "invalid argument",
      "setup incomplete", "permission denied",
      "packet too big",   "buffers exhausted",
      "too many packets", "sharing service busy",
      "not authorized",
  };
  if (status >= platform::kSuccess && status <= platform::kNotAuthorized) {
    // The table follows the order of the codes from 1000 up: 1005 gives index 5, "permission
    // denied".
    return kTexts[status - platform::kSuccess];
  }
  return "vmnet status " + std::to_string(status);
}

}  // namespace tavik::vmnet
