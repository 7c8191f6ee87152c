#pragma once

#include <memory>

#include "core/json.h"
#include "os/console_user.h"
#include "os/sources.h"
#include "usb/capture_registry.h"
#include "usb/host/clock.h"
#include "usb/host/notification_port.h"
#include "usb/host/usb_host.h"
#include "usb/usb_context.h"

namespace tavik::usb {

// The six USB requests ("capture", "captureExact", "release", "releaseExact", "handoff",
// "handoffExact"), and the answer to every other op that reaches them. Runs on the service queue,
// which is the queue of the notification port.
class UsbRequests {
 public:
  UsbRequests(CaptureRegistry& registry, host::UsbHost& host, host::NotificationPort& port,
              UsbTimings timings = {}, host::Clock& clock = host::systemClock());
  // requester: the uid of the client (the console user), who may open a device captured for
  // it; 0 for none.
  Json handle(const Json& request, uint32_t requester = 0);

  UsbContext& context() { return *context_; }

  // From now on the access to captured devices follows who is served (device_access.h): looked
  // at every interval on the service queue, and at every capture. The console outlives this.
  void followConsole(os::ConsoleUser& console, std::chrono::nanoseconds interval = 1s);

 private:
  Json captureExact(const Json& request, const std::string& key, uint32_t requester);
  Json capture(const Json& request, const std::string& key, uint32_t requester);

  std::shared_ptr<UsbContext> context_;
  std::unique_ptr<os::TimerSource> consoleWatch_;
};

}  // namespace tavik::usb
