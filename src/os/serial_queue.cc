#include "os/serial_queue.h"

#include <pthread.h>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <future>
#include <thread>

#include "os/serial_queue_impl.h"

namespace tavik::os {

// The owner of the queue's thread: the last handle to go lets the io_context run dry and joins the
// thread, or detaches it when the last handle goes on the queue itself.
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
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  std::shared_ptr<Impl> impl;
  std::thread thread;
};

SerialQueue::SerialQueue(std::string label)
    : impl_(std::make_shared<Impl>(std::move(label))) {
  owner_ = std::make_shared<Owner>(impl_);
}

SerialQueue::~SerialQueue() = default;

const std::string& SerialQueue::label() const { return impl_->label; }

void SerialQueue::async(std::function<void()> work) const {
  asio::post(impl_->io, std::move(work));
}

void SerialQueue::sync(const std::function<void()>& work) const {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

void SerialQueue::after(std::chrono::nanoseconds delay, std::function<void()> work) const {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  // The owner handle rides along, so a pending delayed item keeps the queue alive.
  timer->async_wait([timer, work = std::move(work), keep = owner_](const std::error_code&) {
    work();
  });
}

bool SerialQueue::isCurrent() const { return impl_->io.get_executor().running_in_this_thread(); }

}  // namespace tavik::os
