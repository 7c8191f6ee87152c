#pragma once

#include "core/json.h"
#include "usb/capture_registry.h"

namespace tavik::usb {

// The USB requests: every op that is neither "list" nor a "vmnet." op. Runs on the service queue.
// Not built yet: every request is answered {"ok": false, "error": "unknown op"}.
class UsbRequests {
 public:
  explicit UsbRequests(CaptureRegistry& registry) : registry_(registry) {}
  Json handle(const Json& request);

 private:
  CaptureRegistry& registry_;
};

}  // namespace tavik::usb
