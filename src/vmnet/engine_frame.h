#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// One engine frame found in place in a run of bytes: its frame bytes start at `offset`.
struct FrameSpan {
  size_t offset = 0;
  uint32_t length = 0;
};

// What the front of a run of engine-frame bytes holds.
struct FrameParse {
  size_t frames = 0;    // whole frames found, in order, in the spans
  size_t consumed = 0;  // the bytes of those frames, length fields included
  // The first length field that is 0 or above the largest frame; nothing after it is a frame.
  std::optional<uint32_t> badLength;
};

// Finds the whole frames at the front of `data`, at most `capacity` of them, stopping early at a
// bad length or at a frame that is not complete yet (its bytes from `consumed` on wait for more).
// A length field is judged as soon as its four bytes are there. Pure: no state, no allocation.
FrameParse parseEngineFrames(const uint8_t* data, size_t size, uint64_t maxPacket, FrameSpan* spans,
                             size_t capacity);

// The frame with its length in front: what waits in the outbox.
std::vector<uint8_t> framedCopy(const uint8_t* frame, size_t length);

// An ARP reply (IPv4 over Ethernet) that the guest sends to the host interface itself goes out
// to the Ethernet broadcast address instead, so that the host, which does not see frames from
// its own bridged interface addressed to itself, still learns the guest. True when the frame was
// changed; only the destination address changes.
bool hostArpRewrite(uint8_t* frame, size_t length, const platform::LinkAddress& host);

}  // namespace tavik::vmnet
