#pragma once

#include "os/serial_queue.h"

namespace tavik::usb::host {

// The port through which the USB host delivers its notifications (device arrivals and the
// termination messages of handles), attached to the queue they are delivered on.
class NotificationPort {
 public:
  explicit NotificationPort(os::SerialQueue queue) : queue_(std::move(queue)) {}
  const os::SerialQueue& queue() const { return queue_; }

 private:
  os::SerialQueue queue_;
};

}  // namespace tavik::usb::host
