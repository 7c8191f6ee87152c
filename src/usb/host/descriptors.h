#pragma once

#include <cstdint>
#include <optional>
#include <span>

// Walking the standard USB descriptors of a configuration.

namespace tavik::usb::host {

inline constexpr uint8_t kInterfaceDescriptorType = 4;
inline constexpr uint8_t kEndpointDescriptorType = 5;
inline constexpr uint8_t kEndpointTypeBulk = 2;
inline constexpr uint8_t kEndpointDirectionIn = 1;

// The endpoint descriptor that follows `previous` (or the first one when there is none) among
// the endpoints of `interface` within `configuration`, in descriptor order; nothing after the
// last. The interface is found by its number and alternate setting. Malformed descriptors end the
// walk.
std::optional<std::span<const uint8_t>> nextEndpointDescriptor(
    std::span<const uint8_t> configuration, std::span<const uint8_t> interface,
    std::optional<std::span<const uint8_t>> previous);

inline uint8_t endpointType(std::span<const uint8_t> endpoint) {
  return endpoint[3] & 0x03;
}
inline uint8_t endpointAddress(std::span<const uint8_t> endpoint) {
  return endpoint[2];
}
inline uint8_t endpointDirection(std::span<const uint8_t> endpoint) {
  return endpoint[2] >> 7;
}

}  // namespace tavik::usb::host
