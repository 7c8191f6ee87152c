#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vmnet/platform/host_interfaces.h"

namespace tavik::vmnet {

// The engine frame: a 4-byte big-endian length, then that many bytes of one Ethernet frame. Both
// directions of the engine connection are such frames back to back, with nothing else.
inline constexpr size_t kLengthBytes = 4;

inline void encodeLength(uint32_t length, uint8_t out[kLengthBytes]) {
  out[0] = static_cast<uint8_t>(length >> 24);
  out[1] = static_cast<uint8_t>(length >> 16);
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
}

inline uint32_t decodeLength(const uint8_t in[kLengthBytes]) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) |
         uint32_t{in[3]};
}

// The frame with its length in front: what waits in the outbox.
std::vector<uint8_t> framedCopy(const uint8_t* frame, size_t length);

// An ARP reply (IPv4 over Ethernet) that the guest sends to the host interface itself goes out
// to the Ethernet broadcast address instead, so that the host, which does not see frames from
// its own bridged interface addressed to itself, still learns the guest. True when the frame was
// changed; only the destination address changes.
bool hostArpRewrite(uint8_t* frame, size_t length, const platform::LinkAddress& host);

}  // namespace tavik::vmnet
