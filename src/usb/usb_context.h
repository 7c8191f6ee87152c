#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/json.h"
#include "os/console_user.h"
#include "os/serial_queue.h"
#include "usb/capture_registry.h"
#include "usb/host/clock.h"
#include "usb/host/notification_port.h"
#include "usb/host/usb_host.h"

namespace tavik::usb {

using namespace std::chrono_literals;

// The fixed waits and limits of capture, hold and handoff. Tests shorten the ones that run on the
// queue's real timers (the hold limit and the handoff watch); the others run on the clock.
struct UsbTimings {
  std::chrono::nanoseconds quietWait = 3s;
  double settleLimitSeconds = 3.0;
  std::chrono::nanoseconds settlePoll = 2ms;
  double stillImageLimitSeconds = 5.0;
  std::chrono::nanoseconds statusTimeout = 300ms;
  std::chrono::nanoseconds statusPause = 200ms;
  std::chrono::nanoseconds drainTimeout = 200ms;
  std::chrono::nanoseconds holdLimit = 10s;
  std::chrono::nanoseconds handoffInterval = 20ms;
  std::chrono::nanoseconds handoffLeeway = 5ms;
  int handoffTicks = 500;
};

// What the USB procedures share: the registry, the host, the notification port with the service
// queue it delivers on, the clock and the timings. Lives on the service queue; callbacks that the
// procedures leave behind (handles, notifications, timers, sources) hold it weakly, so that one
// arriving after it is gone does nothing.
struct UsbContext : std::enable_shared_from_this<UsbContext> {
  UsbContext(CaptureRegistry& r, host::UsbHost& h, host::NotificationPort& p, host::Clock& c,
             UsbTimings t)
      : registry(r), host(h), port(p), queue(p.queue()), clock(c), timings(t) {}

  CaptureRegistry& registry;
  host::UsbHost& host;
  host::NotificationPort& port;
  os::SerialQueue queue;
  host::Clock& clock;
  UsbTimings timings;
  uint64_t lastListId = 0;  // ids of held interface lists
  // Who is served now, when the daemon follows the console with the access it gives (see
  // accessHolder); none: the requester keeps it.
  os::ConsoleUser* console = nullptr;
  // The uid each captured device's access was given to last; 0 for nobody.
  std::unordered_map<std::string, uint32_t> accessHolders;
  // Told of each change that a restart would carry, once it is made: a capture (with the
  // device service it holds), a handoff, a termination or a release (without one).
  std::function<void(const std::string& key, const host::ObjectRef* device)> changed;

  void noteChange(const std::string& key, const host::ObjectRef* device = nullptr) {
    if (changed) changed(key, device);
  }
};

// A JSON number as a 64-bit integer, the fraction cut off; 0 for what is not a number or does not
// fit. Narrower integers are taken from it by keeping the low bits, as a C conversion does.
inline int64_t numberAsInt64(const Json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  return 0;
}
inline int32_t numberAsInt32(const Json& value) {
  return static_cast<int32_t>(numberAsInt64(value));
}
inline uint32_t numberAsUint32(const Json& value) {
  return static_cast<uint32_t>(numberAsInt64(value));
}

}  // namespace tavik::usb
