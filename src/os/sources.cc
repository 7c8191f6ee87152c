#include "os/sources.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "os/serial_queue_impl.h"

namespace tavik::os {
namespace {

// A descriptor that is ready already is served as the next item, without a trip through the
// reactor (which re-arms its registration for each wait, so it would see the level too).
bool readyNow(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

// What every source shares: its queue, its handlers and its life cycle. All fields below `queue`
// are touched only on the queue.
struct SourceCore {
  SourceCore(SerialQueue q, std::function<void()> h, std::function<void()> c)
      : queue(std::move(q)), handler(std::move(h)), cancelHandler(std::move(c)) {}
  SerialQueue queue;
  std::function<void()> handler;
  std::function<void()> cancelHandler;
  bool resumed = false;
  bool cancelled = false;
  bool invoking = false;  // the event handler is running

  // Runs fn on the queue: at once when already there, else as the next item.
  template <typename Fn>
  void onQueue(Fn fn) {
    if (queue.isCurrent()) {
      fn();
    } else {
      queue.async(std::move(fn));
    }
  }
  // Runs the event handler in place. A handler that cancels (or destroys) its own source must not
  // be destroyed while it runs, so a cancel from inside it leaves the handler to be dropped here
  // once it has returned. The state itself is held by whoever delivers the event.
  void invoke() {
    if (!handler) return;
    invoking = true;
    handler();
    invoking = false;
    if (cancelled) handler = nullptr;
  }
  // Marks the source cancelled and queues the cancel handler behind any event already queued.
  void finish() {
    if (cancelled) return;
    cancelled = true;
    resumed = false;
    if (!invoking) handler = nullptr;
    if (cancelHandler) queue.async(std::move(cancelHandler));
    cancelHandler = nullptr;
  }
};

}  // namespace

// ---- TimerSource

struct TimerSource::State : SourceCore, std::enable_shared_from_this<TimerSource::State> {
  State(SerialQueue q, std::chrono::nanoseconds i, std::function<void()> h, std::function<void()> c)
      : SourceCore(std::move(q), std::move(h), std::move(c)),
        interval(i),
        timer(queue.impl()->io) {}
  std::chrono::nanoseconds interval;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point next{};
  unsigned generation = 0;  // bumped on suspend, so an aborted wait is told from a live one

  void arm() {
    timer.expires_at(next);
    timer.async_wait(
        queue.impl()->item([self = shared_from_this(), gen = generation](const std::error_code&) {
          if (self->cancelled || !self->resumed || gen != self->generation) return;
          self->next += self->interval;
          self->arm();
          self->invoke();
        }));
  }
};

TimerSource::TimerSource(SerialQueue queue, std::chrono::nanoseconds interval,
                         std::chrono::nanoseconds /*leeway*/, std::function<void()> handler,
                         std::function<void()> cancelHandler)
    : state_(std::make_shared<State>(std::move(queue), interval, std::move(handler),
                                     std::move(cancelHandler))) {}

TimerSource::~TimerSource() {
  cancel();
}

void TimerSource::resume() {
  state_->onQueue([s = state_] {
    if (s->cancelled || s->resumed) return;
    s->resumed = true;
    s->next = std::chrono::steady_clock::now() + s->interval;
    s->arm();
  });
}

void TimerSource::suspend() {
  state_->onQueue([s = state_] {
    if (!s->resumed) return;
    s->resumed = false;
    ++s->generation;
    s->timer.cancel();
  });
}

void TimerSource::cancel() {
  state_->onQueue([s = state_] {
    s->timer.cancel();
    s->finish();
  });
}

// ---- ProcessExitSource

struct ProcessExitSource::State : SourceCore,
                                  std::enable_shared_from_this<ProcessExitSource::State> {
  State(SerialQueue q, std::function<void()> h, std::function<void()> c)
      : SourceCore(std::move(q), std::move(h), std::move(c)), pidfd(queue.impl()->io) {}
  asio::posix::stream_descriptor pidfd;
  bool fired = false;
};

ProcessExitSource::ProcessExitSource(SerialQueue queue, int pid, std::function<void()> handler,
                                     std::function<void()> cancelHandler)
    : state_(
          std::make_shared<State>(std::move(queue), std::move(handler), std::move(cancelHandler))) {
  int fd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (fd >= 0) state_->pidfd.assign(fd);
}

ProcessExitSource::~ProcessExitSource() {
  cancel();
}

bool ProcessExitSource::valid() const {
  return state_->pidfd.is_open();
}

void ProcessExitSource::resume() {
  state_->onQueue([s = state_] {
    if (s->cancelled || s->resumed || s->fired || !s->pidfd.is_open()) return;
    s->resumed = true;
    // A pidfd becomes readable when its process has exited.
    auto fire = [s](const std::error_code& ec) {
      if (ec || s->cancelled || s->fired) return;
      s->fired = true;
      s->invoke();
    };
    if (readyNow(s->pidfd.native_handle(), POLLIN)) {
      s->queue.async([fire] { fire({}); });
    } else {
      s->pidfd.async_wait(asio::posix::stream_descriptor::wait_read, s->queue.impl()->item(fire));
    }
  });
}

void ProcessExitSource::cancel() {
  state_->onQueue([s = state_] {
    std::error_code ignored;
    s->pidfd.close(ignored);
    s->finish();
  });
}

// ---- DescriptorSource

// Level-triggered readiness of a duplicated descriptor, for both directions.
struct DescriptorSource::State : SourceCore, std::enable_shared_from_this<DescriptorSource::State> {
  State(SerialQueue q, int fd, Readiness r, std::function<void()> h, std::function<void()> c)
      : SourceCore(std::move(q), std::move(h), std::move(c)),
        events(r == Readiness::kReadable ? POLLIN : POLLOUT),
        descriptor(queue.impl()->io) {
    int copy = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (copy >= 0) descriptor.assign(copy);
  }
  short events;                               // POLLIN or POLLOUT
  asio::posix::stream_descriptor descriptor;  // a duplicate of the caller's descriptor
  unsigned generation = 0;

  void wait() {
    auto fire = [self = shared_from_this(), gen = generation](const std::error_code& ec) {
      if (ec || self->cancelled || !self->resumed || gen != self->generation) return;
      self->invoke();
      // The handler may have suspended or cancelled the source.
      if (!self->cancelled && self->resumed && gen == self->generation) self->wait();
    };
    if (readyNow(descriptor.native_handle(), events)) {
      queue.async([fire] { fire({}); });
    } else {
      descriptor.async_wait(events == POLLIN ? asio::posix::stream_descriptor::wait_read
                                             : asio::posix::stream_descriptor::wait_write,
                            queue.impl()->item(fire));
    }
  }
};

DescriptorSource::DescriptorSource(SerialQueue queue, int fd, Readiness readiness,
                                   std::function<void()> handler,
                                   std::function<void()> cancelHandler)
    : state_(std::make_shared<State>(std::move(queue), fd, readiness, std::move(handler),
                                     std::move(cancelHandler))) {}

DescriptorSource::~DescriptorSource() {
  cancel();
}

bool DescriptorSource::valid() const {
  return state_->descriptor.is_open();
}

void DescriptorSource::resume() {
  state_->onQueue([s = state_] {
    if (s->cancelled || s->resumed || !s->descriptor.is_open()) return;
    s->resumed = true;
    s->wait();
  });
}

void DescriptorSource::suspend() {
  state_->onQueue([s = state_] {
    if (!s->resumed) return;
    s->resumed = false;
    ++s->generation;
    s->descriptor.cancel();
  });
}

void DescriptorSource::cancel() {
  state_->onQueue([s = state_] {
    std::error_code ignored;
    s->descriptor.close(ignored);
    s->finish();
  });
}

}  // namespace tavik::os
