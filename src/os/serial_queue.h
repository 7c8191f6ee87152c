#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tavik::os {

// A serial queue: the daemon's unit of concurrency, in the manner of a libdispatch serial queue.
// Queues cost no thread and no descriptor of their own: their items run on a small pool of worker
// threads shared by every queue, which takes turns between the queues that have work.
//
// Rules, which every user of a queue may rely on:
//  1. Work items run one at a time, never two items of one queue at once.
//  2. Items handed over with async() run in the order in which they were handed over.
//  3. sync() runs an item on the queue and returns when it has finished; it must not be called
//     from the queue itself (that would wait for itself).
//  4. after() runs an item on the queue once the delay has passed.
//  5. The queue is a handle: copies name the same queue. Work still queued when the last handle
//     goes runs all the same; the last handle waits for it to end, unless it goes on the queue
//     itself.
//  6. An item may wait (sync() onto another queue, a Semaphore, a BlockingScope) without starving
//     the queue it waits for: sync() needs no free worker, and the pool lends a worker while one
//     waits. Making queues, sources and items never throws for want of threads or descriptors.
//  7. A queue made with EventDelivery::kInPlace runs an event of its sources (and a delayed item)
//     on the thread that saw it, when the queue is idle then: one thread woken per event, not
//     two. Rules 1 to 6 hold all the same; the items of such a queue are to be short, since the
//     events of other queues wait while one runs. An item that waits there (rule 6) lets the
//     other queues' events go on at once, on another thread.
class SerialQueue {
 public:
  enum class EventDelivery { kPool, kInPlace };

  explicit SerialQueue(std::string label, EventDelivery delivery = EventDelivery::kPool);
  SerialQueue(const SerialQueue&) = default;
  SerialQueue& operator=(const SerialQueue&) = default;
  SerialQueue(SerialQueue&&) noexcept = default;
  SerialQueue& operator=(SerialQueue&&) noexcept = default;
  ~SerialQueue();

  const std::string& label() const;

  void async(std::function<void()> work) const;
  void sync(const std::function<void()>& work) const;
  void after(std::chrono::nanoseconds delay, std::function<void()> work) const;

  // True when the calling thread is running an item of this queue.
  bool isCurrent() const;

  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  struct Owner;
  std::shared_ptr<Owner> owner_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavik::os

// Debug builds check that code which owns state of a queue runs on it.
#ifdef NDEBUG
#define TAVIK_ASSERT_ON_QUEUE(q) ((void)0)
#else
#include <cassert>
#define TAVIK_ASSERT_ON_QUEUE(q) assert((q).isCurrent() && "must run on its queue")
#endif
