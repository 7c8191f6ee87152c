#pragma once

#include <atomic>
#include <chrono>

namespace tavik::usb::host {

// The time the USB procedures wait on: the settle polls, the quiet wait, the still-image pauses
// and the completion time-outs of the simulated bus. Tests use a manual clock, on which a sleep
// only moves the time forward, so that waits of seconds take no time. Thread-safe.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual void sleepFor(std::chrono::nanoseconds duration) = 0;

  double secondsSince(TimePoint start) const {
    return std::chrono::duration<double>(now() - start).count();
  }
};

// The steady clock of the system and real sleeps.
Clock& systemClock();

// A clock that stands still until somebody sleeps on it or advances it.
class ManualClock : public Clock {
 public:
  TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  void sleepFor(std::chrono::nanoseconds duration) override { advance(duration); }
  void advance(std::chrono::nanoseconds duration) {
    if (duration.count() > 0) ns_ += duration.count();
  }

 private:
  std::atomic<int64_t> ns_{1'000'000'000};
};

}  // namespace tavik::usb::host
