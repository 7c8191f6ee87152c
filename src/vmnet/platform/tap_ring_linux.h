#pragma once

#include <liburing.h>

#include <cstddef>
#include <memory>
#include <mutex>

#include "vmnet/platform/vmnet.h"

namespace tavik::vmnet::platform {

// Batched reads and writes of one non-blocking descriptor (a TAP device) through an io_uring: one
// system call moves a whole batch. Every request is made non-blocking (RWF_NOWAIT), so each
// completes while the call runs, in the order of the batch, and none waits in the kernel.
//
// One ring, one descriptor of its own; the calls may come from any thread and take turns.
class TapRing {
 public:
  // Null when the kernel refuses a ring (io_uring disabled by kernel.io_uring_disabled, or not
  // there at all) or cannot give one.
  static std::unique_ptr<TapRing> make();
  TapRing(const TapRing&) = delete;
  TapRing& operator=(const TapRing&) = delete;
  ~TapRing();

  // The outcome of one request of a batch: the bytes moved, or -errno.
  using Result = int;

  // Reads into the n buffers (at most kMaxBatch), one frame each; results[i] is that of
  // buffer i. False when the batch could not go through the ring at all (nothing was read).
  bool read(int fd, PacketDescriptor* packets, int n, Result* results);
  // Writes the n frames (at most kMaxBatch), one write each, in order; as read().
  bool write(int fd, const PacketDescriptor* packets, int n, Result* results);

  static constexpr int kMaxBatch = 64;

 private:
  TapRing() = default;
  bool run(int n, Result* results);

  std::mutex mutex_;
  io_uring ring_{};
  bool broken_ = false;  // a call failed half-way: no further use
};

}  // namespace tavik::vmnet::platform
