#include "os/serial_queue.h"

#include <pthread.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cassert>
#include <thread>

#include "os/serial_queue_impl.h"

namespace tavik::os {

thread_local const SerialQueue::Impl::Current* SerialQueue::Impl::current = nullptr;

// The owner of the queue's thread: the last handle to go lets the io_context run dry and joins the
// thread, or detaches it when the last handle goes within an item of the queue itself.
struct SerialQueue::Owner {
  explicit Owner(std::shared_ptr<Impl> impl) : impl(std::move(impl)) {
    thread = std::thread([i = this->impl] {
      // Linux thread names are at most 15 characters; keep the end of the label, which differs.
      std::string name = i->label.size() > 15 ? i->label.substr(i->label.size() - 15) : i->label;
      pthread_setname_np(pthread_self(), name.c_str());
      i->io.run();
    });
  }
  ~Owner() {
    asio::post(impl->io, [i = impl] { i->work.reset(); });
    if (thread.get_id() == std::this_thread::get_id() || impl->isCurrent()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  std::shared_ptr<Impl> impl;
  std::thread thread;
};

SerialQueue::SerialQueue(std::string label) : impl_(std::make_shared<Impl>(std::move(label))) {
  owner_ = std::make_shared<Owner>(impl_);
}

SerialQueue::~SerialQueue() = default;

const std::string& SerialQueue::label() const {
  return impl_->label;
}

void SerialQueue::async(std::function<void()> work) const {
  // The item may drop the last handle to this queue before post() has returned here: keep what
  // post() is still using alive for the length of the call.
  std::shared_ptr<Impl> impl = impl_;
  impl->waiting.fetch_add(1, std::memory_order_acq_rel);
  asio::post(impl->io, [i = impl.get(), work = std::move(work)] {
    i->runItem([&] {
      // Counted down only once the item holds the queue: a sync() that sees no waiting item
      // then cannot overtake one that was handed over before it.
      i->waiting.fetch_sub(1, std::memory_order_acq_rel);
      work();
    });
  });
}

void SerialQueue::sync(const std::function<void()>& work) const {
  assert(!isCurrent() && "sync onto the queue that is running it would wait for itself");
  // An idle queue runs the item on the calling thread, as libdispatch does: no hand-over to the
  // queue's thread and back. Exclusivity is the same, since the item holds the queue.
  if (impl_->waiting.load(std::memory_order_acquire) == 0 && impl_->running.try_lock()) {
    std::lock_guard adopt(impl_->running, std::adopt_lock);
    if (impl_->waiting.load(std::memory_order_acquire) == 0) {
      Impl::Current here{impl_.get(), Impl::current};
      Impl::current = &here;
      work();
      Impl::current = here.outer;
      return;
    }
  }
  std::atomic<bool> done{false};
  async([&] {
    work();
    done.store(true, std::memory_order_release);
    done.notify_one();
  });
  done.wait(false, std::memory_order_acquire);
}

void SerialQueue::after(std::chrono::nanoseconds delay, std::function<void()> work) const {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  // The owner handle rides along, so a pending delayed item keeps the queue alive.
  timer->async_wait(impl_->item(
      [timer, work = std::move(work), keep = owner_](const std::error_code&) { work(); }));
}

bool SerialQueue::isCurrent() const {
  return impl_->isCurrent();
}

}  // namespace tavik::os
