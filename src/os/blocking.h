#pragma once

namespace tavik::os {

// Marks the calling thread as waiting for the length of the scope. Serial queues share a small
// pool of worker threads; when an item of one queue waits (for another queue's work, a completion,
// a semaphore), the pool lends the queues another worker meanwhile, so the wait never starves the
// queue it waits for; an item that the reactor thread runs in place hands the reactor's loop to
// another thread. Costs nothing worth counting on other threads.
class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  bool counted_;
};

}  // namespace tavik::os
