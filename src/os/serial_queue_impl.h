#pragma once

// Internal to os/: what a queue is made of, for the sources that deliver on it.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "os/reactor.h"
#include "os/semaphore.h"
#include "os/serial_queue.h"

namespace tavik::os {

// A queue is a list of items and a flag that says someone holds it. A queue with work is handed
// to the worker pool; one worker at a time drains it, a batch at a time. A sync() caller takes its
// turn in the list and runs its item on its own thread while it holds the queue, so it never needs
// a free worker.
struct SerialQueue::Impl : std::enable_shared_from_this<SerialQueue::Impl> {
  Impl(std::string l, EventDelivery d) : label(std::move(l)), delivery(d) {}

  std::string label;
  const EventDelivery delivery;

  // Queues items for the pool; callable from any thread.
  void post(std::function<void()> work);
  // An event's item, from the reactor: run on the calling thread when the handoff allows it, the
  // queue takes events in place and is idle; else posted.
  void deliver(std::function<void()> work, Reactor::Handoff handoff);
  // The same in two steps: true when the calling thread may run an event's item here and now (as
  // deliver() would), and then holds the queue; runTaken() runs the item and lets go of it.
  bool takeForEvent(Reactor::Handoff handoff);
  void runTaken(const std::function<void()>& work);
  // Runs the work on the calling thread as an item of this queue, after every item queued before.
  void runSync(const std::function<void()>& work);
  // A worker's turn: runs up to a batch of items, then lets go of the queue.
  void drain();

  // The queues whose items the calling thread is running, innermost first: a sync() from an item
  // of one queue onto another runs with both current.
  struct Current {
    const Impl* queue;
    const Current* outer;
  };
  static thread_local const Current* current;

  bool isCurrent() const {
    for (auto* c = current; c; c = c->outer)
      if (c->queue == this) return true;
    return false;
  }

 private:
  // An item, or the turn of a sync() caller that waits for it.
  struct Entry {
    std::function<void()> work;
    Semaphore* turn = nullptr;
  };
  // Runs fn as an item of this queue on the calling thread, which holds the queue.
  template <typename Fn>
  void runAsItem(Fn&& fn);
  // The holder lets go: the next sync() caller gets its turn, or the rest goes back to the pool.
  void release();
  // Under the lock: lets go of the queue and is true when it is empty (no one holds it now) or
  // its next entry is a sync() caller's turn (the caller holds it now); false when an item is next.
  bool letGo(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::deque<Entry> entries_;
  bool held_ = false;  // with the pool, drained by a worker, or run on by a sync() caller
};

}  // namespace tavik::os
