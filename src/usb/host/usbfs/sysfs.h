#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the kernel shows of USB devices in sysfs, and what its device events say.

namespace tavik::usb::host::usbfs {

inline constexpr const char* kUsbDevicesDir = "/sys/bus/usb/devices";

struct SysfsInterface {
  std::string syspath;
  uint8_t number = 0;
  uint8_t interfaceClass = 0, subclass = 0, protocol = 0;
  std::string driver;  // the name of the bound driver; empty for none
};

struct SysfsDevice {
  std::string syspath;  // "/sys/devices/.../1-3.2"
  std::string sysname;  // "1-3.2"
  int busnum = 0;
  int devnum = 0;
  dev_t devt = 0;
  std::string node;  // "/dev/bus/usb/001/004"
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::optional<std::string> serial;
  std::optional<std::string> productName;
  std::string speed;            // in Mbit/s as the kernel writes it: "1.5", "12", "480", "5000"
  uint8_t deviceClass = 0;      // bDeviceClass; 9 for a hub
  std::vector<unsigned> ports;  // the port chain from the root hub
  int configuration = 0;        // bConfigurationValue; 0 while unconfigured
  int interfaceCount = 0;       // bNumInterfaces of the active configuration
};

// A USB device (not an interface, not a root hub) at a sysfs path; nothing for anything else.
std::optional<SysfsDevice> readDevice(const std::string& syspath);
// The sysfs paths of the USB devices present, in name order; none when there is no USB.
std::vector<std::string> listDevices(const std::string& dir = kUsbDevicesDir);
// The interfaces of the active configuration, by interface number.
std::vector<SysfsInterface> readInterfaces(const SysfsDevice& device);
// The name of the driver bound to an interface, empty for none.
std::string driverOf(const std::string& interfaceSyspath);
// The node of the hub a device is plugged into.
std::optional<std::string> parentHubNode(const SysfsDevice& device);

// "1-3.2" → bus 1, ports 3 and 2. Nothing for a root hub ("usb1") or an interface ("1-3:1.0").
struct PortPath {
  int bus = 0;
  std::vector<unsigned> ports;
};
std::optional<PortPath> parsePortPath(std::string_view sysname);

// The platform's location id: the bus number in the top byte, then one nibble per port hop from
// the root hub (bus 1, port 3, then port 2 → 0x01320000). Nothing when the path does not fit
// (a bus above 255, a port above 15, more than six hops).
std::optional<uint32_t> locationId(const PortPath& path);
// The port chain a location id names: the hops up to the first empty nibble. Nothing for one
// without a hop.
std::optional<PortPath> portPathOf(uint32_t location);
// The "locationID" of a device, as the host gives it and "captureExact" takes it.
std::optional<uint32_t> locationOf(const SysfsDevice& device);

inline constexpr uint8_t kHubClass = 9;

// The hub a device at this port chain is plugged into (a root hub, "usbN", for one on a root
// port), as sysfs shows it now: its sysfs path, as listDevices gives paths, and its node's
// device number. Nothing when no such hub is present.
struct SysfsHub {
  std::string syspath;
  dev_t devt = 0;
};
std::optional<SysfsHub> hubOf(const PortPath& device, const std::string& dir = kUsbDevicesDir);

// One device event, from the kernel's uevent format ("add@/devices/...\0KEY=value\0...") or
// udev's ("libudev\0" and a header before the same properties).
struct DeviceEvent {
  std::string action;   // "add", "remove", "bind", ...
  std::string syspath;  // "/sys" and the DEVPATH
  std::string subsystem;
  std::string devtype;  // "usb_device", "usb_interface"
};
std::optional<DeviceEvent> parseDeviceEvent(std::string_view message);

}  // namespace tavik::usb::host::usbfs
