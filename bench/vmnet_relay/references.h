#pragma once

// The true limits each relay figure is measured against, in the same run: a bare socket pair, a
// raw TAP reader or writer with no socket, the same writes through an io_uring, and the simplest
// relay a peer would write.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "vmnet/platform/vmnet.h"
#include "vmnet_relay/harness.h"

namespace tavik::vmnet::bench {

// The bytes of `frames` engine frames through a socket pair in 64-frame blocks, one call per
// block on either side, nothing parsed: the least any relay over this socket pays.
Figure bareSocket(size_t size, uint64_t frames);

// Raw TAP read: `frames` frames wait in the device's queue; a read per frame takes them all.
// With a batch above 1, the backend's own batched read, for comparison.
Figure rawTapRead(platform::Vmnet& reader, platform::Vmnet& writer, size_t size, uint64_t frames,
                  int batch = 1);
// Raw TAP write: a write per frame into a device whose only peer on the bridge is a sink.
Figure rawTapWrite(platform::Vmnet& plain, size_t size, uint64_t frames);
// The same writes through an io_uring, 64 to a submission: what writing the frames of one
// engine read together would cost at best, against a write per frame.
Figure rawTapRingWrite(platform::Vmnet& plain, size_t size, uint64_t frames);

// Live traffic, reference (a) to guest: a raw reader of a TAP device with the same supply (a read
// per frame, a poll when none waits), no socket.
Figure pacedRawRead(platform::Vmnet& plain, size_t size, double rate,
                    std::chrono::milliseconds length);
// Reference (a) from guest: a raw writer, one thread, a wake-up at each frame's time (a sleep
// with no timer slack, where the relay is woken by its engine), then a poll and one write, no
// socket.
Figure pacedRawWrite(platform::Vmnet& plain, size_t size, double rate,
                     std::chrono::milliseconds length);
// Reference (b), both ways: the simplest relay a peer would write for one session. Two threads,
// blocking reads and blocking writes, no queue.
Figure pacedSimpleToGuest(platform::Vmnet& plain, size_t size, double rate,
                          std::chrono::milliseconds length);
Figure pacedSimpleFromGuest(platform::Vmnet& plain, size_t size, double rate,
                            std::chrono::milliseconds length);

}  // namespace tavik::vmnet::bench
