#include "usb/host/clock.h"

#include <thread>

namespace tavik::usb::host {

Clock& systemClock() {
  struct SystemClock : Clock {
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::nanoseconds duration) override {
      if (duration.count() > 0) std::this_thread::sleep_for(duration);
    }
  };
  static SystemClock clock;
  return clock;
}

}  // namespace tavik::usb::host
