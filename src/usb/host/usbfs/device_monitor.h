#pragma once

#include <memory>
#include <string>
#include <vector>

#include "usb/host/usbfs/sysfs.h"

// Where the USB device events come from. Where udevd runs, the udev group of the device
// netlink carries each event once udevd has dealt with it (the device node exists and has its
// permissions by then); the kernel's own group is the fallback where no udevd runs (containers,
// small VMs), since nothing would arrive on udev's.

namespace tavik::usb::host::usbfs {

enum class MonitorSource {
  kAutomatic,  // udev's when udevd runs (its control socket exists), else the kernel's
  kUdev,       // an sd-device monitor
  kKernel,     // the kernel uevent group, read directly
};

class DeviceMonitor {
 public:
  virtual ~DeviceMonitor() = default;
  // A descriptor that becomes readable when events are waiting.
  virtual int fd() const = 0;
  // The events of USB devices and interfaces waiting now; never blocks.
  virtual std::vector<DeviceEvent> receive() = 0;
};

// Nothing, with the reason, when the monitor cannot be set up.
std::unique_ptr<DeviceMonitor> openDeviceMonitor(MonitorSource source, std::string* error);

}  // namespace tavik::usb::host::usbfs
