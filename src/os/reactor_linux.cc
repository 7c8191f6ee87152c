#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "os/reactor.h"

namespace tavik::os {
namespace {

// An epoll key: the watch's id above the token of its arm. Key 0 is the wake-up eventfd.
constexpr int kTokenBits = 24;
static_assert(Reactor::kTokenMask == (1u << kTokenBits) - 1);

// Id 5 with token 3 gives 5 * 16777216 + 3 = 83886083; run() shifts right by 24 to get 5 back and
// masks to get 3. Higher bits of a token are cut off.
uint64_t keyOf(uint64_t id, uint32_t token) {
  return (id << kTokenBits) | (token & Reactor::kTokenMask);
}

// The reactor whose loop the calling thread runs; null on every other thread, and on a reactor
// thread that has handed its loop on.
thread_local Reactor* looping = nullptr;

}  // namespace

Reactor* Reactor::instance() {
  static std::mutex making;
  static Reactor* reactor = nullptr;  // never destroyed: its thread runs until the process ends
  std::lock_guard lock(making);
  if (reactor) return reactor;
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epoll || !wake) return nullptr;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) return nullptr;
  auto* made = new Reactor(std::move(epoll), std::move(wake));
  if (!made->startLoopThread()) {
    delete made;
    return nullptr;
  }
  reactor = made;
  return reactor;
}

bool Reactor::startLoopThread() {
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, &Reactor::threadMain, this) != 0) return false;
  ::pthread_detach(thread);
  return true;
}

void Reactor::waitingOnThisThread() {
  Reactor* reactor = looping;
  if (reactor == nullptr) return;
  // Without a thread to be had, the loop waits with the item (as the pool's work waits for a
  // worker).
  if (reactor->startLoopThread()) looping = nullptr;
}

Reactor::Reactor(UniqueFd epoll, UniqueFd wake)
    : epoll_(std::move(epoll)), wake_(std::move(wake)) {}

void* Reactor::threadMain(void* self) {
  ::pthread_setname_np(::pthread_self(), "tavik.reactor");
  static_cast<Reactor*>(self)->run();
  return nullptr;
}

Reactor::Watch Reactor::watch(int fd, Ready ready) {
  if (fd < 0) return {};
  auto callback = std::make_shared<Ready>(std::move(ready));
  std::lock_guard lock(mutex_);
  Watch w{nextId_++, fd, false};
  epoll_event event{};
  event.events = EPOLLONESHOT;  // disarmed: only an error or hang-up can report, once
  event.data.u64 = keyOf(w.id, 0);
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    // One registration per open descriptor: a second watch on it goes through a duplicate.
    if (errno != EEXIST) return {};
    w.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (w.fd < 0) return {};
    w.ownsFd = true;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, w.fd, &event) != 0) {
      ::close(w.fd);
      return {};
    }
  }
  watches_[w.id] = {std::move(callback), w.fd};
  fdWatch_[w.fd] = w.id;
  return w;
}

bool Reactor::arm(const Watch& w, uint32_t events, uint32_t token, Trigger trigger) {
  if (w.id == 0) return false;
  epoll_event event{};
  event.events = trigger == Trigger::kOnce ? events | EPOLLONESHOT : events;
  event.data.u64 = keyOf(w.id, token);
  // Under the lock, so that the loop's disarm of an older arm cannot undo this one.
  std::lock_guard lock(mutex_);
  auto it = watches_.find(w.id);
  if (it == watches_.end()) return false;
  it->second.token = token;
  it->second.level = trigger == Trigger::kLevel;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, w.fd, &event) == 0;
}

void Reactor::disarm(const Watch& w, uint32_t token) {
  if (w.id == 0) return;
  std::lock_guard lock(mutex_);
  if (auto it = watches_.find(w.id); it != watches_.end()) disarmLocked(w.id, it->second, token);
}

void Reactor::disarmLocked(uint64_t id, Watched& watched, uint32_t token) {
  if (!watched.level || watched.token != token) return;
  watched.level = false;
  epoll_event event{};
  event.events = EPOLLONESHOT;  // as registered: only an error or hang-up can report, once
  event.data.u64 = keyOf(id, 0);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, watched.fd, &event);
}

void Reactor::unwatch(const Watch& w) {
  if (w.id == 0) return;
  std::shared_ptr<Ready> callback;
  {
    std::lock_guard lock(mutex_);
    // A number whose descriptor was closed and handed out again belongs to its new watch now.
    if (auto it = fdWatch_.find(w.fd); it != fdWatch_.end() && it->second == w.id) {
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, w.fd, nullptr);
      fdWatch_.erase(it);
    }
    if (auto it = watches_.find(w.id); it != watches_.end()) {
      callback = std::move(it->second.ready);
      watches_.erase(it);
    }
    if (w.ownsFd) ::close(w.fd);
  }
  // The callback goes outside the lock: what it holds may take the lock on its way out.
}

uint64_t Reactor::schedule(Clock::time_point deadline, Fire fire) {
  bool first;
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    auto it = timers_.emplace(std::make_pair(deadline, id), std::move(fire)).first;
    deadlines_[id] = deadline;
    first = it == timers_.begin();
  }
  // The reactor thread itself works out its next timeout before it waits again.
  if (first && looping != this) wake();
  return id;
}

void Reactor::unschedule(uint64_t id) {
  // Declared before the lock, so it is destroyed after the mutex is released. A timer that run()
  // has already taken out still fires.
  Fire dropped;
  std::lock_guard lock(mutex_);
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return;
  auto timer = timers_.find({it->second, id});
  if (timer != timers_.end()) {
    dropped = std::move(timer->second);
    timers_.erase(timer);
  }
  deadlines_.erase(it);
}

void Reactor::wake() {
  uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Reactor::run() {
  looping = this;
  std::vector<epoll_event> events(64);
  struct Event {
    uint64_t id;
    std::shared_ptr<Ready> callback;
    uint32_t token;
  };
  std::vector<Event> ready;
  std::vector<std::pair<Fire, uint64_t>> due;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(mutex_);
      if (!timers_.empty()) {
        auto left = timers_.begin()->first.first - Clock::now();
        // Rounded up, so a timer never fires before its deadline.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout = ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, INT_MAX));
      }
    }
    int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout);
    {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < n; ++i) {
        uint64_t key = events[i].data.u64;
        if (key == 0) {
          uint64_t count;
          while (::read(wake_.get(), &count, sizeof count) > 0) {
          }
          continue;
        }
        auto it = watches_.find(key >> kTokenBits);
        if (it != watches_.end())
          ready.push_back({it->first, it->second.ready, static_cast<uint32_t>(key & kTokenMask)});
      }
      auto now = Clock::now();
      while (!timers_.empty() && timers_.begin()->first.first <= now) {
        auto node = timers_.extract(timers_.begin());
        deadlines_.erase(node.key().second);
        due.emplace_back(std::move(node.mapped()), node.key().second);
      }
    }
    size_t left = ready.size() + due.size();
    auto handoff = [&left] { return --left == 0 ? Handoff::kMayRunHere : Handoff::kPost; };
    for (auto& [id, callback, token] : ready) {
      if ((*callback)(token, handoff())) continue;
      // Handed on: a level-triggered arm would report the event again on the next turn.
      std::lock_guard lock(mutex_);
      if (auto it = watches_.find(id); it != watches_.end()) disarmLocked(id, it->second, token);
    }
    ready.clear();
    for (auto& [fire, id] : due) fire(id, handoff());
    due.clear();
    if (looping != this) return;  // an item run here waited: another thread runs the loop now
  }
}

}  // namespace tavik::os
