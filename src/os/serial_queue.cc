#include "os/serial_queue.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <thread>

#include "os/blocking.h"
#include "os/reactor.h"
#include "os/serial_queue_impl.h"

namespace tavik::os {
namespace {

// The workers that run the items of every queue, in the manner of libdispatch's thread pool.
// A fixed number of them (one per core, within bounds) run for the life of the process. A worker
// that waits inside an item (a BlockingScope) does not count against that number: while it
// waits and work is waiting too, the pool lends another worker, which ends once it has been idle
// for a while. So a wait never starves the queue it waits for, whatever the number of queues.
class WorkerPool {
 public:
  static WorkerPool& instance() {
    static auto* pool = new WorkerPool;  // never destroyed: its workers run until the process ends
    return *pool;
  }

  // A queue with items whose holder is the pool now.
  void submit(std::shared_ptr<SerialQueue::Impl> queue) {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(queue));
    if (idle_ > 0) {
      wake_.notify_one();
    } else {
      growLocked();
    }
  }

  void blocking(bool entering) {
    std::lock_guard lock(mutex_);
    if (entering) {
      ++blocked_;
      growLocked();
    } else {
      --blocked_;
    }
  }

  static thread_local bool onWorker;

 private:
  static constexpr int kMaxWorkers = 512;
  static constexpr auto kSpareIdle = std::chrono::seconds(1);

  WorkerPool() : base_(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u))) {
    std::lock_guard lock(mutex_);
    while (workers_ < base_ && spawnLocked()) {
    }
  }

  // Another worker when work waits and fewer than the base number are free to run it. Without a
  // thread to be had, the work waits for a worker that is running or blocked now.
  void growLocked() {
    if (ready_.empty() || idle_ > 0 || workers_ >= kMaxWorkers) return;
    if (workers_ - blocked_ >= base_) return;
    spawnLocked();
  }

  bool spawnLocked() {
    pthread_t thread;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int error = ::pthread_create(&thread, &attributes, &WorkerPool::workerMain, this);
    ::pthread_attr_destroy(&attributes);
    if (error != 0) return false;
    ++workers_;
    return true;
  }

  static void* workerMain(void* self) {
    ::pthread_setname_np(::pthread_self(), "tavik.worker");
    onWorker = true;
    static_cast<WorkerPool*>(self)->work();
    return nullptr;
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!ready_.empty()) {
        auto queue = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        queue->drain();
        queue.reset();
        lock.lock();
        continue;
      }
      ++idle_;
      bool woken = wake_.wait_for(lock, kSpareIdle, [this] { return !ready_.empty(); });
      --idle_;
      if (!woken && workers_ > base_) {
        --workers_;
        return;
      }
    }
  }

  const int base_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<SerialQueue::Impl>> ready_;
  int workers_ = 0;
  int idle_ = 0;
  int blocked_ = 0;
};

thread_local bool WorkerPool::onWorker = false;

// Items a worker runs from one queue before the queue goes to the back of the line.
constexpr int kBatch = 16;

}  // namespace

BlockingScope::BlockingScope() : counted_(WorkerPool::onWorker) {
  if (counted_) {
    WorkerPool::instance().blocking(true);
  } else {
    Reactor::waitingOnThisThread();
  }
}

BlockingScope::~BlockingScope() {
  if (counted_) WorkerPool::instance().blocking(false);
}

thread_local const SerialQueue::Impl::Current* SerialQueue::Impl::current = nullptr;

template <typename Fn>
void SerialQueue::Impl::runAsItem(Fn&& fn) {
  Current here{this, current};
  current = &here;
  try {
    std::forward<Fn>(fn)();
  } catch (const std::exception& e) {
    // An item that throws ends itself, not the process.
    std::fprintf(stderr, "tavik-usb-helper: an item of queue %s failed: %s\n", label.c_str(),
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "tavik-usb-helper: an item of queue %s failed\n", label.c_str());
  }
  current = here.outer;
}

void SerialQueue::Impl::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::move(work), nullptr});
    if (held_) return;
    held_ = true;
  }
  WorkerPool::instance().submit(shared_from_this());
}

void SerialQueue::Impl::deliver(std::function<void()> work, Reactor::Handoff handoff) {
  if (!takeForEvent(handoff)) {
    post(std::move(work));
    return;
  }
  runAsItem([&work] { std::exchange(work, nullptr)(); });
  release();
}

bool SerialQueue::Impl::takeForEvent(Reactor::Handoff handoff) {
  if (handoff != Reactor::Handoff::kMayRunHere || delivery != EventDelivery::kInPlace) {
    return false;
  }
  std::lock_guard lock(mutex_);
  // Not held means nothing is queued either: the item is next, and this thread holds it now.
  if (held_) return false;
  held_ = true;
  return true;
}

void SerialQueue::Impl::runTaken(const std::function<void()>& work) {
  runAsItem(work);
  release();
}

void SerialQueue::Impl::runSync(const std::function<void()>& work) {
  Semaphore turn;
  bool idle;
  {
    std::lock_guard lock(mutex_);
    idle = !held_;
    if (idle) {
      held_ = true;
    } else {
      entries_.push_back({nullptr, &turn});
    }
  }
  // An idle queue runs the item on the calling thread at once, as libdispatch does; a busy one
  // hands itself over when the items before this one have run.
  if (!idle) turn.wait();
  runAsItem(work);
  release();
}

void SerialQueue::Impl::drain() {
  for (int n = 0; n < kBatch; ++n) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      if (letGo(lock)) return;
      work = std::move(entries_.front().work);
      entries_.pop_front();
    }
    // What the item holds goes while the queue is still current, so that a last handle that goes
    // with it knows it is on the queue.
    runAsItem([&work] { std::exchange(work, nullptr)(); });
  }
  release();
}

void SerialQueue::Impl::release() {
  std::unique_lock lock(mutex_);
  if (letGo(lock)) return;
  lock.unlock();
  WorkerPool::instance().submit(shared_from_this());
}

bool SerialQueue::Impl::letGo(std::unique_lock<std::mutex>& lock) {
  if (entries_.empty()) {
    held_ = false;
    return true;
  }
  if (!entries_.front().turn) return false;
  Semaphore* turn = entries_.front().turn;
  entries_.pop_front();
  lock.unlock();
  turn->signal();  // the queue is the waiting caller's now
  return true;
}

// The last handle to go waits for the work queued before it, unless it goes on the queue itself.
struct SerialQueue::Owner {
  explicit Owner(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
  ~Owner() {
    if (!impl->isCurrent()) impl->runSync([] {});
  }
  std::shared_ptr<Impl> impl;
};

SerialQueue::SerialQueue(std::string label, EventDelivery delivery)
    : owner_(std::make_shared<Owner>(std::make_shared<Impl>(std::move(label), delivery))),
      impl_(owner_->impl) {
  // The workers and the reactor are made with the first queue, at start, rather than when the
  // first item or source needs them, when the system may have no thread or descriptor left.
  WorkerPool::instance();
  Reactor::instance();
}

SerialQueue::~SerialQueue() = default;

const std::string& SerialQueue::label() const {
  return impl_->label;
}

void SerialQueue::async(std::function<void()> work) const {
  // The item may drop the last handle to this queue before post() has returned here: keep what
  // post() is still using alive for the length of the call.
  std::shared_ptr<Impl> impl = impl_;
  impl->post(std::move(work));
}

void SerialQueue::sync(const std::function<void()>& work) const {
  assert(!isCurrent() && "sync onto the queue that is running it would wait for itself");
  impl_->runSync(work);
}

void SerialQueue::after(std::chrono::nanoseconds delay, std::function<void()> work) const {
  Reactor* reactor = Reactor::instance();
  if (reactor == nullptr || delay <= std::chrono::nanoseconds::zero()) {
    // Without a reactor (the system refused its descriptors) the item runs early, not never.
    async(std::move(work));
    return;
  }
  auto deadline =
      Reactor::Clock::now() + std::chrono::duration_cast<Reactor::Clock::duration>(delay);
  // The owner handle rides along, so a pending delayed item keeps the queue alive; it goes with
  // the item, on the queue.
  reactor->schedule(deadline, [impl = impl_, keep = owner_, work = std::move(work)](
                                  uint64_t, Reactor::Handoff handoff) mutable {
    impl->deliver([keep = std::move(keep), work = std::move(work)] { work(); }, handoff);
  });
}

bool SerialQueue::isCurrent() const {
  return impl_->isCurrent();
}

}  // namespace tavik::os
