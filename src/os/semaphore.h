#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "os/blocking.h"

namespace tavik::os {

// A counting semaphore with a deadline on the wait, for the bounded waits of the daemon
// (a completion that is waited for on another queue). Thread-safe. A wait that has to wait is a
// BlockingScope, so an item that waits never starves the queue that is to signal it.
class Semaphore {
 public:
  explicit Semaphore(long initial = 0) : count_(initial) {}

  // Notifies under the lock, so a waiter that wakes may destroy the semaphore at once.
  void signal() {
    std::lock_guard lock(mutex_);
    ++count_;
    ready_.notify_one();
  }

  // Waits until a signal can be taken, however long that is.
  void wait() {
    std::unique_lock lock(mutex_);
    if (count_ == 0) {
      lock.unlock();
      BlockingScope blocking;
      lock.lock();
      ready_.wait(lock, [this] { return count_ > 0; });
    }
    --count_;
  }

  // True when a signal was taken before the deadline, false when the deadline passed first.
  bool wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (count_ == 0) {
      lock.unlock();
      BlockingScope blocking;
      lock.lock();
      if (!ready_.wait_until(lock, deadline, [this] { return count_ > 0; })) return false;
    }
    --count_;
    return true;
  }
  bool waitFor(std::chrono::nanoseconds timeout) {
    return wait(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  long count_;
};

}  // namespace tavik::os
