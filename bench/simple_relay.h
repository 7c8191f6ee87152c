#pragma once

// Reference (b) of the relay figures: the simplest relay a peer would write between a TAP device
// and an engine socket. One thread each way, blocking reads and blocking writes, no queue; the
// engine's framing (a 4-byte big-endian length, then the frame) on the socket.

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vmnet/engine_frame.h"

namespace tavik::vmnet::bench {

// The device's frames to the engine, a writev per frame with its length, counted in `frames`.
// Returns at a failed read or write, or once `stop` is set when a read returns.
inline void simpleDeviceToEngine(int device, int engine, size_t maxPacket,
                                 std::atomic<uint64_t>& frames, const std::atomic<bool>& stop) {
  std::vector<uint8_t> frame(maxPacket);
  uint8_t header[kLengthBytes];
  while (!stop) {
    ssize_t n = ::read(device, frame.data(), frame.size());
    if (n <= 0 || stop) return;
    encodeLength(static_cast<uint32_t>(n), header);
    iovec parts[2] = {{header, kLengthBytes}, {frame.data(), static_cast<size_t>(n)}};
    if (::writev(engine, parts, 2) <= 0) return;
    frames++;
  }
}

// The engine's frames to the device, a write per whole frame; those the device took are counted
// in `frames`. Returns at the socket's end or a failed read.
inline void simpleEngineToDevice(int engine, int device, std::atomic<uint64_t>& frames) {
  std::vector<uint8_t> buffer(64 * 1024);
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(engine, buffer.data() + have, buffer.size() - have);
    if (n <= 0) return;
    have += static_cast<size_t>(n);
    size_t at = 0;
    while (have - at >= kLengthBytes) {
      uint32_t length = decodeLength(buffer.data() + at);
      if (have - at < kLengthBytes + length) break;
      if (::write(device, buffer.data() + at + kLengthBytes, length) == length) frames++;
      at += kLengthBytes + length;
    }
    std::memmove(buffer.data(), buffer.data() + at, have - at);
    have -= at;
  }
}

}  // namespace tavik::vmnet::bench
