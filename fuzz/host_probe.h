#pragma once

#include <memory>
#include <vector>

#include "os/serial_queue.h"
#include "usb/host/notification_port.h"
#include "usb/host/simulated_host.h"

namespace tavik::fuzz {

// Uses the devices of a simulated host the way the capture procedures do, so that whatever a
// command or a description left in the host is read back: searches and properties, capture opens,
// interface handles with their descriptors and endpoint walk, pipes with transfers and stall
// clears, still-image status requests, and an arrival notification that is drained on its queue.
// Handles and pipes stay open from one run to the next (a few of each, the oldest let go first),
// as captures stay open while commands change the devices.
class HostProbe {
 public:
  explicit HostProbe(usb::host::SimulatedUsbHost& host);
  ~HostProbe();
  HostProbe(const HostProbe&) = delete;
  HostProbe& operator=(const HostProbe&) = delete;

  void run();

 private:
  void useInterface(const usb::host::ObjectRef& interface);

  usb::host::SimulatedUsbHost& host_;
  os::SerialQueue queue_;
  usb::host::NotificationPort port_;
  std::shared_ptr<usb::host::ArrivalNotification> arrivals_;
  std::vector<std::shared_ptr<usb::host::CaptureHandle>> captures_;
  std::vector<std::shared_ptr<usb::host::InterfaceHandle>> interfaces_;
  std::vector<std::shared_ptr<usb::host::Pipe>> pipes_;
};

}  // namespace tavik::fuzz
