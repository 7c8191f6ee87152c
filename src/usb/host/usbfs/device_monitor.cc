/*
 * Delivers USB device events from one of two netlink sources behind the same two calls: the caller
 * polls fd() and then calls receive() to drain what waits. openDeviceMonitor settles the source
 * and hands out a monitor only once it is fully set up. The kernel monitor reads datagrams itself
 * and leaves their text to parseDeviceEvent. The udev monitor lets sd-event call back into it,
 * gathers the events in a vector and hands that over. Both apply isUsb, so the caller gets the
 * same kinds of event from either.
 */
#include "usb/host/usbfs/device_monitor.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <systemd/sd-device.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "os/unique_fd.h"

namespace tavik::usb::host::usbfs {
namespace {

constexpr const char* kUdevControl = "/run/udev/control";

bool isUsb(const DeviceEvent& event) {
  return event.subsystem == "usb" &&
         (event.devtype == "usb_device" || event.devtype == "usb_interface");
}

// The kernel's uevent group, read straight from the socket.
class KernelMonitor : public DeviceMonitor {
 public:
  explicit KernelMonitor(os::UniqueFd socket) : socket_(std::move(socket)) {}
  int fd() const override { return socket_.get(); }

  std::vector<DeviceEvent> receive() override {
    std::vector<DeviceEvent> events;
    for (;;) {
      sockaddr_nl sender{};
      socklen_t length = sizeof sender;
      // One datagram is one event. MSG_DONTWAIT makes the call fail once the queue is empty, which
      // is what ends the loop.
      ssize_t n = ::recvfrom(socket_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&sender), &length);
      if (n < 0) {
        int error = errno;
        if (error == EINTR || error == ENOBUFS) continue;  // ENOBUFS: events were lost; go on
        // An empty queue (EAGAIN) and any other error both end the drain; the events gathered so
        // far are still returned.
        break;
      }
      // Only the kernel (port id 0) speaks on this group; anything else is not believed.
      if (length >= sizeof sender && sender.nl_family == AF_NETLINK && sender.nl_pid != 0) continue;
      // The view points into buffer_, which the next recvfrom overwrites; that is fine because
      // DeviceEvent holds its own strings.
      auto event = parseDeviceEvent(std::string_view(buffer_.data(), static_cast<size_t>(n)));
      if (event && isUsb(*event)) events.push_back(std::move(*event));
    }
    return events;
  }

 private:
  os::UniqueFd socket_;
  std::array<char, 16384> buffer_{};
};

// An sd-device monitor on the udev group, run by an sd-event loop of its own whose descriptor
// the caller polls.
class UdevMonitor : public DeviceMonitor {
 public:
  ~UdevMonitor() override {
    // open() may have stopped halfway, so either pointer can still be null. The monitor is let go
    // before the loop it is attached to.
    if (monitor_) sd_device_monitor_unref(monitor_);
    if (event_) sd_event_unref(event_);
  }

  bool open(std::string* error) {
    // r carries the first failure through the chain: once it is negative, the later steps are
    // skipped.
    int r = sd_event_new(&event_);
    if (r >= 0) r = sd_device_monitor_new(&monitor_);
    // A null devtype lets through everything in the subsystem; isUsb narrows it to devices and
    // interfaces later.
    if (r >= 0) r = sd_device_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", nullptr);
    if (r >= 0) r = sd_device_monitor_attach_event(monitor_, event_);
    // The callback keeps this pointer, so the object must stay at its address from here on.
    if (r >= 0) r = sd_device_monitor_start(monitor_, &UdevMonitor::onDevice, this);
    if (r < 0) {
      *error = std::string("device monitor: ") + std::strerror(-r);
      return false;
    }
    return true;
  }

  int fd() const override { return sd_event_get_fd(event_); }

  std::vector<DeviceEvent> receive() override {
    // A timeout of 0 makes each run return at once. It is positive while something was dispatched,
    // so the loop ends when nothing waits or on an error.
    while (sd_event_run(event_, 0) > 0) {
    }
    // The move leaves received_ empty, so no event is returned twice.
    return std::move(received_);
  }

 private:
  static int onDevice(sd_device_monitor*, sd_device* device, void* self) {
    static const std::pair<sd_device_action_t, const char*> actions[] = {
        {SD_DEVICE_ADD, "add"},       {SD_DEVICE_REMOVE, "remove"},  {SD_DEVICE_CHANGE, "change"},
        {SD_DEVICE_BIND, "bind"},     {SD_DEVICE_UNBIND, "unbind"},  {SD_DEVICE_MOVE, "move"},
        {SD_DEVICE_ONLINE, "online"}, {SD_DEVICE_OFFLINE, "offline"}};
    sd_device_action_t action{};
    const char* syspath = nullptr;
    const char* subsystem = nullptr;
    const char* devtype = nullptr;
    if (sd_device_get_action(device, &action) < 0 || sd_device_get_syspath(device, &syspath) < 0 ||
        sd_device_get_subsystem(device, &subsystem) < 0 ||
        sd_device_get_devtype(device, &devtype) < 0) {
      return 0;
    }
    // The strings belong to the device and are copied here. The syspath already starts with /sys,
    // unlike the DEVPATH that parseDeviceEvent has to prefix.
    DeviceEvent event{"", syspath, subsystem, devtype};
    for (const auto& [code, name] : actions) {
      if (code == action) event.action = name;
    }
    // An action outside the table leaves the text empty, and the event is dropped.
    if (!event.action.empty() && isUsb(event)) {
      static_cast<UdevMonitor*>(self)->received_.push_back(std::move(event));
    }
    return 0;
  }

  sd_event* event_ = nullptr;
  sd_device_monitor* monitor_ = nullptr;
  std::vector<DeviceEvent> received_;
};

}  // namespace

std::unique_ptr<DeviceMonitor> openDeviceMonitor(MonitorSource source, std::string* error) {
  if (source == MonitorSource::kAutomatic) {
    // Decided once, at opening: a udevd that starts or stops later does not change the source.
    source = ::access(kUdevControl, F_OK) == 0 ? MonitorSource::kUdev : MonitorSource::kKernel;
  }
  if (source == MonitorSource::kUdev) {
    auto monitor = std::make_unique<UdevMonitor>();
    if (!monitor->open(error)) return nullptr;
    return monitor;
  }
  os::UniqueFd socket(
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
  if (!socket) {
    *error = std::string("uevent socket: ") + std::strerror(errno);
    return nullptr;
  }
  // The port id stays 0, so the kernel assigns one at bind.
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1;  // the kernel's own events
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = std::string("uevent socket: ") + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<KernelMonitor>(std::move(socket));
}

}  // namespace tavik::usb::host::usbfs
