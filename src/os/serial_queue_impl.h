#pragma once

// Internal to os/: what a queue is made of, for the sources that deliver on it.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "os/serial_queue.h"

namespace tavik::os {

struct SerialQueue::Impl {
  explicit Impl(std::string l) : label(std::move(l)), work(asio::make_work_guard(io)) {}

  std::string label;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  // Held while any item of the queue runs, on the queue's thread or, for a sync() that found
  // the queue idle, on the caller's thread. This is what makes items exclusive.
  std::mutex running;
  // Items handed over with async() that have not started yet.
  std::atomic<long> waiting{0};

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

  // Runs fn as an item of this queue on the calling thread.
  template <typename Fn>
  void runItem(Fn&& fn) {
    std::lock_guard lock(running);
    Current here{this, current};
    current = &here;
    std::forward<Fn>(fn)();
    current = here.outer;
  }

  // Wraps a completion handler of the queue's reactor (a timer, a descriptor wait) so that it
  // runs as an item of the queue.
  template <typename Handler>
  auto item(Handler handler) {
    return [this, handler = std::move(handler)](auto&&... args) mutable {
      this->runItem([&] { handler(std::forward<decltype(args)>(args)...); });
    };
  }
};

}  // namespace tavik::os
