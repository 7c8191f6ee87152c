#pragma once

// Internal to os/: the one thread that waits for every descriptor source and every timer of the
// process. It runs no work of its own: what it sees ready or due it hands to a callback, which
// posts an item onto the source's queue, or, for the last event of a turn, may run that item
// itself when its queue is idle and takes events in place (SerialQueue::EventDelivery). An item
// that then waits hands the reactor's loop to a new thread, so the wait never holds up the events
// and timers of the process; the thread that waited ends with its item.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "os/unique_fd.h"

namespace tavik::os {

class Reactor {
 public:
  using Clock = std::chrono::steady_clock;

  // The process's reactor, made on first use; null when its descriptors or its thread cannot be
  // had (the next call tries again).
  static Reactor* instance();

  // A descriptor watch, armed by arm() with a fresh token each time. Ready callbacks run on the
  // reactor thread with the token of the arm that fired (0 for an error or hang-up seen while
  // disarmed), and must only hand the event on.
  struct Watch {
    uint64_t id = 0;  // 0: no watch
    int fd = -1;      // the descriptor registered: the caller's, or a duplicate the watch owns
    bool ownsFd = false;
  };
  // Whether a callback may run its item on the reactor thread: only the last of a turn may, so
  // that the events before it are on their way to the pool first.
  enum class Handoff { kPost, kMayRunHere };
  // True when the callback ran the event's item to its end on the reactor thread; false when it
  // handed it on.
  using Ready = std::function<bool(uint32_t token, Handoff handoff)>;
  static constexpr uint32_t kTokenMask = 0xffffff;
  // What one arm reports: kOnce one event, after which the watch is disarmed; kLevel an event on
  // every turn of the loop while the descriptor is ready, until disarmed. So that a kLevel watch
  // never has two events in flight, one whose item is handed on disarms it (the owner arms it
  // again once the item has run); one run on the reactor thread leaves it armed, at no cost.
  enum class Trigger { kOnce, kLevel };

  // Registers the descriptor, disarmed. A descriptor that is watched already is watched through a
  // duplicate. A watch with id 0 when the system refuses.
  Watch watch(int fd, Ready ready);
  // Arms the watch for events (EPOLLIN or EPOLLOUT); false when the system refuses. The readiness
  // is checked as it is armed: a descriptor that is ready already reports at once.
  bool arm(const Watch& watch, uint32_t events, uint32_t token, Trigger trigger);
  // Disarms the watch, if its arm is still the one of this token.
  void disarm(const Watch& watch, uint32_t token);
  // Ends the watch and closes its duplicate, if any. An event taken just before may still reach
  // its callback; the token of a later arm, or the owner's own state, tells it is stale.
  void unwatch(const Watch& watch);

  // A timer: fire runs once on the reactor thread when the deadline has passed, with its id.
  using Fire = std::function<void(uint64_t id, Handoff handoff)>;
  uint64_t schedule(Clock::time_point deadline, Fire fire);
  // Drops a timer that has not fired yet.
  void unschedule(uint64_t id);

  // Called as the calling thread begins to wait (a BlockingScope): on the reactor thread, inside
  // an item it runs in place, the loop goes on in a new thread. Elsewhere it does nothing.
  static void waitingOnThisThread();

 private:
  Reactor(UniqueFd epoll, UniqueFd wake);
  static void* threadMain(void* self);
  bool startLoopThread();
  void run();
  void wake();

  UniqueFd epoll_;
  UniqueFd wake_;  // an eventfd that ends the wait when the first deadline moves
  std::mutex mutex_;
  uint64_t nextId_ = 1;
  // A watch's callback, and its current arm: a kLevel arm stays until it is disarmed.
  struct Watched {
    std::shared_ptr<Ready> ready;
    int fd = -1;
    uint32_t token = 0;
    bool level = false;  // armed with Trigger::kLevel
  };
  void disarmLocked(uint64_t id, Watched& watched, uint32_t token);

  std::unordered_map<uint64_t, Watched> watches_;
  std::unordered_map<int, uint64_t> fdWatch_;  // which watch registered each descriptor number
  std::map<std::pair<Clock::time_point, uint64_t>, Fire> timers_;
  std::unordered_map<uint64_t, Clock::time_point> deadlines_;
};

}  // namespace tavik::os
