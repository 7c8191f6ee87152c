/*
 * Moves a batch of frames through an io_uring. read and write prepare one request per packet,
 * tagged with its index, and run submits them and files each completion in results by that tag.
 * The mutex is held throughout, so batches never mix on the ring, and once broken_ is set both
 * refuse before touching it.
 */
#include "vmnet/platform/tap_ring_linux.h"

#include <linux/fs.h>

#include <cerrno>

namespace tavik::vmnet::platform {

std::unique_ptr<TapRing> TapRing::make() {
  std::unique_ptr<TapRing> ring(new TapRing);
  if (io_uring_queue_init(kMaxBatch, &ring->ring_, 0) != 0) return nullptr;
  return ring;
}

TapRing::~TapRing() {
  io_uring_queue_exit(&ring_);
}

bool TapRing::read(int fd, PacketDescriptor* packets, int n, Result* results) {
  std::lock_guard lock(mutex_);
  if (broken_ || n < 1 || n > kMaxBatch) return false;
  for (int i = 0; i < n; ++i) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_read(sqe, fd, packets[i].buffer, static_cast<unsigned>(packets[i].bufferLength),
                       static_cast<uint64_t>(-1));
    // Set after the prepare call, which clears the flags. An empty device then gives -EAGAIN
    // instead of a wait.
    sqe->rw_flags = RWF_NOWAIT;
    sqe->user_data = static_cast<uint64_t>(i);
  }
  return run(n, results);
}

bool TapRing::write(int fd, const PacketDescriptor* packets, int n, Result* results) {
  std::lock_guard lock(mutex_);
  if (broken_ || n < 1 || n > kMaxBatch) return false;
  for (int i = 0; i < n; ++i) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_write(sqe, fd, packets[i].buffer, static_cast<unsigned>(packets[i].size),
                        static_cast<uint64_t>(-1));
    sqe->rw_flags = RWF_NOWAIT;
    sqe->user_data = static_cast<uint64_t>(i);
  }
  return run(n, results);
}

// Submits the prepared batch and collects every completion; the lock is held.
bool TapRing::run(int n, Result* results) {
  int submitted;
  do {
    submitted = io_uring_submit_and_wait(&ring_, static_cast<unsigned>(n));
  } while (submitted == -EINTR);
  if (submitted != n) {
    // The kernel did not take the batch (or took part of it): a ring in that state is not used
    // again, and the caller moves its frames without it.
    broken_ = true;
    // Nothing was submitted, so the caller can move the whole batch itself. After a partial
    // submission, say 3 of 8, the 3 are still collected and the other 5 keep -ECANCELED.
    if (submitted <= 0) return false;
  }
  for (int i = 0; i < n; ++i) results[i] = -ECANCELED;
  int done = 0;
  // Counts against submitted, not n: waiting for requests the kernel never took would not end.
  while (done < submitted) {
    io_uring_cqe* cqe = nullptr;
    int e = io_uring_wait_cqe(&ring_, &cqe);
    if (e == -EINTR) continue;
    if (e != 0) {
      broken_ = true;
      break;
    }
    unsigned head;
    unsigned seen = 0;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      if (cqe->user_data < static_cast<uint64_t>(n)) results[cqe->user_data] = cqe->res;
      ++seen;
    }
    // The loop only looks at the completions; this gives their slots back, so it must follow the
    // copying of the results.
    io_uring_cq_advance(&ring_, seen);
    done += static_cast<int>(seen);
  }
  return true;
}

}  // namespace tavik::vmnet::platform
