/*
 * Checks the text parsing on fixed strings, so no USB device or sysfs is needed. One test chains
 * parsePortPath into locationId, and the other feeds parseDeviceEvent both message formats and
 * then broken messages.
 */
#include "usb/host/usbfs/sysfs.h"

#include <gtest/gtest.h>

#include <string>

namespace tavik::usb::host::usbfs {
namespace {

TEST(UsbfsSysfs, LocationIdsComeFromTheBusAndThePortChain) {
  struct Case {
    const char* sysname;
    std::optional<uint32_t> location;
  };
  // "2-1.4.3.2.1.1" uses all six nibbles: 0x02 for the bus, then 1, 4, 3, 2, 1, 1.
  const Case cases[] = {
      {"1-3", 0x01300000},
      {"1-3.2", 0x01320000},
      {"2-1.4.3.2.1.1", 0x02143211},
      {"255-15", 0xFFF00000},
      {"1-16", std::nullopt},             // a port a nibble cannot hold
      {"1-1.1.1.1.1.1.1", std::nullopt},  // seven hops
      {"256-1", std::nullopt},
      {"usb1", std::nullopt},     // a root hub
      {"1-3:1.0", std::nullopt},  // an interface
      {"1-", std::nullopt},
      {"1-3.", std::nullopt},
      {"1-0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = parsePortPath(c.sysname);
    // A refusal at either stage counts as no location: "1-3." fails in the parser, while "1-16"
    // parses and fails in locationId.
    std::optional<uint32_t> location = path ? locationId(*path) : std::nullopt;
    EXPECT_EQ(location, c.location) << c.sysname;
  }
}

TEST(UsbfsSysfs, EventsReadInTheKernelsFormatAndInUdevs) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded zeros; a plain literal would end at the first one.
  auto kernel = parseDeviceEvent(
      "remove@/devices/pci0000:00/usb1/1-2\0ACTION=remove\0DEVPATH=/devices/pci0000:00/usb1/1-2\0"
      "SUBSYSTEM=usb\0DEVTYPE=usb_device\0DEVNAME=bus/usb/001/002\0"s);
  ASSERT_TRUE(kernel);
  EXPECT_EQ(kernel->action, "remove");
  EXPECT_EQ(kernel->syspath, "/sys/devices/pci0000:00/usb1/1-2");
  EXPECT_EQ(kernel->subsystem, "usb");
  EXPECT_EQ(kernel->devtype, "usb_device");

  std::string properties =
      "ACTION=add\0DEVPATH=/devices/x/1-2:1.0\0SUBSYSTEM=usb\0"
      "DEVTYPE=usb_interface\0"s;
  // The prefix takes 8 bytes and the zeros 32, so the properties start at byte 40, the offset
  // written below.
  std::string udev = "libudev\0"s + std::string(32, '\0') + properties;
  uint32_t offset = 40, length = static_cast<uint32_t>(properties.size());
  udev.replace(16, 4, reinterpret_cast<const char*>(&offset), 4);
  udev.replace(20, 4, reinterpret_cast<const char*>(&length), 4);
  auto fromUdev = parseDeviceEvent(udev);
  ASSERT_TRUE(fromUdev);
  EXPECT_EQ(fromUdev->action, "add");
  EXPECT_EQ(fromUdev->syspath, "/sys/devices/x/1-2:1.0");
  EXPECT_EQ(fromUdev->devtype, "usb_interface");

  // Properties that run past the message, or a message without action or path, are nothing.
  uint32_t tooLong = length + 1;
  // One byte more than the message holds, the smallest overrun.
  udev.replace(20, 4, reinterpret_cast<const char*>(&tooLong), 4);
  EXPECT_FALSE(parseDeviceEvent(udev));
  EXPECT_FALSE(parseDeviceEvent("add@/devices/x\0SUBSYSTEM=usb\0"s));
  EXPECT_FALSE(parseDeviceEvent("garbage"));
}

}  // namespace
}  // namespace tavik::usb::host::usbfs
