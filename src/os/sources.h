#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "os/serial_queue.h"

namespace tavik::os {

// Event sources that deliver on a serial queue, in the manner of libdispatch sources.
//
// Every source is made suspended: nothing is delivered until resume(). suspend() stops delivery
// until the next resume(). cancel() ends the source for good: no event handler runs after it has
// been called on the queue, and the cancel handler, when there is one, runs once on the queue
// after the last event handler has returned. Destroying the owner cancels the source. The methods
// may be called from any thread; handlers always run on the source's queue. One reactor thread
// waits for the descriptors and timers of every source in the process.
//
// A source belongs to the record it calls back into, so that destroying the record ends it.

class TimerSource {
 public:
  // A repeating timer: first event `interval` after resume(), then every `interval`. The leeway
  // is the delay the system may add to each event; it is a hint. Ticks missed while the queue
  // was busy are delivered as one, and the next keeps to the beat.
  TimerSource(SerialQueue queue, std::chrono::nanoseconds interval, std::chrono::nanoseconds leeway,
              std::function<void()> handler, std::function<void()> cancelHandler = {});
  TimerSource(const TimerSource&) = delete;
  TimerSource& operator=(const TimerSource&) = delete;
  ~TimerSource();

  void resume();
  void suspend();
  void cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Fires once when the process named by the pid exits. The process is pinned when the source is
// made (a pidfd), so a pid reused later never fires it. valid() is false when the process could not
// be pinned (it is already gone, or the system refused); such a source never fires.
class ProcessExitSource {
 public:
  ProcessExitSource(SerialQueue queue, int pid, std::function<void()> handler,
                    std::function<void()> cancelHandler = {});
  ProcessExitSource(const ProcessExitSource&) = delete;
  ProcessExitSource& operator=(const ProcessExitSource&) = delete;
  ~ProcessExitSource();

  bool valid() const;
  void resume();
  void cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

enum class Readiness { kReadable, kWritable };

// Fires, again and again while resumed, whenever the descriptor is ready: it has data to read
// (or has reached its end or an error), or it can take a write. The descriptor is not owned: it
// stays open until cancel() has returned on the queue and may be closed then. valid() is false
// when the descriptor cannot be watched (a negative one, or the system refused); such a source
// never fires.
class DescriptorSource {
 public:
  DescriptorSource(SerialQueue queue, int fd, Readiness readiness, std::function<void()> handler,
                   std::function<void()> cancelHandler = {});
  DescriptorSource(const DescriptorSource&) = delete;
  DescriptorSource& operator=(const DescriptorSource&) = delete;
  ~DescriptorSource();

  bool valid() const;
  void resume();
  void suspend();
  void cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class WriteSource : public DescriptorSource {
 public:
  WriteSource(SerialQueue queue, int fd, std::function<void()> handler,
              std::function<void()> cancelHandler = {})
      : DescriptorSource(std::move(queue), fd, Readiness::kWritable, std::move(handler),
                         std::move(cancelHandler)) {}
};

class ReadSource : public DescriptorSource {
 public:
  ReadSource(SerialQueue queue, int fd, std::function<void()> handler,
             std::function<void()> cancelHandler = {})
      : DescriptorSource(std::move(queue), fd, Readiness::kReadable, std::move(handler),
                         std::move(cancelHandler)) {}
};

}  // namespace tavik::os
