#include "os/sources.h"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os/reactor.h"
#include "os/serial_queue_impl.h"
#include "os/unique_fd.h"

namespace tavik::os {
namespace {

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

// How an event reached its source: run on the reactor thread that saw it, or posted to the pool.
enum class Delivered { kInPlace, kPosted };

// Hands an event from the reactor thread to the source's queue (or runs it there and then, see
// SerialQueue::Impl::takeForEvent), where the source, if it still exists, decides what it means.
// The reactor holds neither the source nor a handle of the queue. True when it ran in place.
template <typename State, typename Arg>
auto deliverTo(const std::shared_ptr<State>& state) {
  return [impl = state->queue.impl(), weak = std::weak_ptr<State>(state)](
             Arg arg, Reactor::Handoff handoff) {
    if (impl->takeForEvent(handoff)) {
      impl->runTaken([&] {
        if (auto s = weak.lock()) s->onEvent(arg, Delivered::kInPlace);
      });
      return true;
    }
    impl->post([weak, arg] {
      if (auto s = weak.lock()) s->onEvent(arg, Delivered::kPosted);
    });
    return false;
  };
}

// A descriptor watched by the reactor for one kind of readiness, armed with a trigger of its
// owner's choice. Only on the source's queue, once made.
struct Watched {
  Reactor::Watch watch;
  Reactor::Trigger trigger = Reactor::Trigger::kOnce;
  uint32_t token = 0;  // of the current arm
  bool armed = false;

  bool valid() const { return watch.id != 0; }
  void make(int fd, Reactor::Trigger t, Reactor::Ready ready) {
    trigger = t;
    if (Reactor* reactor = Reactor::instance()) watch = reactor->watch(fd, std::move(ready));
  }
  void arm(uint32_t events) {
    if (!valid() || armed) return;
    token = (token + 1) & Reactor::kTokenMask;
    if (token == 0) token = 1;  // 0 names events seen while disarmed
    armed = Reactor::instance()->arm(watch, events, token, trigger);
  }
  // True when the event is the one the current arm is waiting for. That arm is used up, unless it
  // is level-triggered and the event ran in place: the reactor has not disarmed it then.
  bool take(uint32_t eventToken, Delivered delivered) {
    if (!armed || eventToken != token) return false;
    armed = trigger == Reactor::Trigger::kLevel && delivered == Delivered::kInPlace;
    return true;
  }
  void disarm() {
    if (armed) Reactor::instance()->disarm(watch, token);
    armed = false;
  }
  void end() {
    if (valid()) Reactor::instance()->unwatch(watch);
    watch = {};
    armed = false;
  }
};

}  // namespace

// ---- TimerSource

struct TimerSource::State : SourceCore {
  State(SerialQueue q, std::chrono::nanoseconds i, std::function<void()> h, std::function<void()> c)
      : SourceCore(std::move(q), std::move(h), std::move(c)),
        interval(std::chrono::duration_cast<Reactor::Clock::duration>(i)) {
    if (interval <= Reactor::Clock::duration::zero()) interval = Reactor::Clock::duration(1);
  }
  Reactor::Clock::duration interval;
  Reactor::Clock::time_point next{};
  uint64_t timer = 0;  // the reactor's timer for `next`; 0 when none is set
  std::weak_ptr<State> self;

  void arm() {
    Reactor* reactor = Reactor::instance();
    timer = reactor ? reactor->schedule(next, deliverTo<State, uint64_t>(self.lock())) : 0;
  }
  void disarm() {
    if (timer != 0) Reactor::instance()->unschedule(timer);
    timer = 0;
  }
  void onEvent(uint64_t fired, Delivered) {
    if (cancelled || !resumed || fired != timer) return;
    timer = 0;
    invoke();
    // The handler may have suspended, cancelled or resumed (and so re-armed) the source.
    if (cancelled || !resumed || timer != 0) return;
    // Ticks missed while the queue was busy come as one, as the platform's timers do; the next
    // keeps to the timer's beat.
    next += interval;
    auto now = Reactor::Clock::now();
    if (next <= now) next += interval * ((now - next) / interval + 1);
    arm();
  }
};

TimerSource::TimerSource(SerialQueue queue, std::chrono::nanoseconds interval,
                         std::chrono::nanoseconds /*leeway*/, std::function<void()> handler,
                         std::function<void()> cancelHandler)
    : state_(std::make_shared<State>(std::move(queue), interval, std::move(handler),
                                     std::move(cancelHandler))) {
  state_->self = state_;
}

TimerSource::~TimerSource() {
  cancel();
}

void TimerSource::resume() {
  state_->onQueue([s = state_] {
    if (s->cancelled || s->resumed) return;
    s->resumed = true;
    s->next = Reactor::Clock::now() + s->interval;
    s->arm();
  });
}

void TimerSource::suspend() {
  state_->onQueue([s = state_] {
    if (!s->resumed) return;
    s->resumed = false;
    s->disarm();
  });
}

void TimerSource::cancel() {
  state_->onQueue([s = state_] {
    s->disarm();
    s->finish();
  });
}

// ---- ProcessExitSource

struct ProcessExitSource::State : SourceCore {
  using SourceCore::SourceCore;
  UniqueFd pidfd;
  Watched watched;
  bool fired = false;

  // A pidfd becomes readable when its process has exited.
  void onEvent(uint32_t token, Delivered delivered) {
    if (cancelled || fired || !watched.take(token, delivered) || !resumed) return;
    fired = true;
    invoke();
  }
};

ProcessExitSource::ProcessExitSource(SerialQueue queue, int pid, std::function<void()> handler,
                                     std::function<void()> cancelHandler)
    : state_(
          std::make_shared<State>(std::move(queue), std::move(handler), std::move(cancelHandler))) {
  if (pid <= 0) return;
  state_->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!state_->pidfd) return;
  state_->watched.make(state_->pidfd.get(), Reactor::Trigger::kOnce,
                       deliverTo<State, uint32_t>(state_));
  if (!state_->watched.valid()) state_->pidfd.reset();
}

ProcessExitSource::~ProcessExitSource() {
  cancel();
}

bool ProcessExitSource::valid() const {
  return state_->watched.valid();
}

void ProcessExitSource::resume() {
  state_->onQueue([s = state_] {
    if (s->cancelled || s->resumed || s->fired || !s->watched.valid()) return;
    s->resumed = true;
    s->watched.arm(EPOLLIN);
  });
}

void ProcessExitSource::cancel() {
  state_->onQueue([s = state_] {
    s->watched.end();
    s->pidfd.reset();
    s->finish();
  });
}

// ---- DescriptorSource

struct DescriptorSource::State : SourceCore {
  State(SerialQueue q, Readiness r, std::function<void()> h, std::function<void()> c)
      : SourceCore(std::move(q), std::move(h), std::move(c)),
        events(r == Readiness::kReadable ? EPOLLIN : EPOLLOUT) {}
  uint32_t events;
  Watched watched;

  // Level-triggered: an event run in place leaves the arm as it is, so at live rates an event
  // costs no system call of its own.
  void onEvent(uint32_t token, Delivered delivered) {
    if (cancelled || !watched.take(token, delivered) || !resumed) return;
    invoke();
    // The handler may have suspended or cancelled the source; while it stays resumed, a level
    // still there reports again at once.
    if (!cancelled && resumed) watched.arm(events);
  }
};

DescriptorSource::DescriptorSource(SerialQueue queue, int fd, Readiness readiness,
                                   std::function<void()> handler,
                                   std::function<void()> cancelHandler)
    : state_(std::make_shared<State>(std::move(queue), readiness, std::move(handler),
                                     std::move(cancelHandler))) {
  if (fd >= 0) {
    state_->watched.make(fd, Reactor::Trigger::kLevel, deliverTo<State, uint32_t>(state_));
  }
}

DescriptorSource::~DescriptorSource() {
  cancel();
}

bool DescriptorSource::valid() const {
  return state_->watched.valid();
}

void DescriptorSource::resume() {
  state_->onQueue([s = state_] {
    if (s->cancelled || s->resumed || !s->watched.valid()) return;
    s->resumed = true;
    s->watched.arm(s->events);
  });
}

void DescriptorSource::suspend() {
  // A level-triggered arm would go on reporting: it goes with the suspension.
  state_->onQueue([s = state_] {
    s->resumed = false;
    s->watched.disarm();
  });
}

void DescriptorSource::cancel() {
  state_->onQueue([s = state_] {
    s->watched.end();
    s->finish();
  });
}

}  // namespace tavik::os
