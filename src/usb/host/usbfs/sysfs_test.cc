#include "usb/host/usbfs/sysfs.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavik::usb::host::usbfs {
namespace {

TEST(UsbfsSysfs, LocationIdsComeFromTheBusAndThePortChain) {
  struct Case {
    const char* sysname;
    std::optional<uint32_t> location;
  };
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
    std::optional<uint32_t> location = path ? locationId(*path) : std::nullopt;
    EXPECT_EQ(location, c.location) << c.sysname;
    // And back: the location names the same port chain.
    if (!location) continue;
    auto back = portPathOf(*location);
    ASSERT_TRUE(back) << c.sysname;
    EXPECT_EQ(back->bus, path->bus) << c.sysname;
    EXPECT_EQ(back->ports, path->ports) << c.sysname;
  }
  EXPECT_FALSE(portPathOf(0x01000000));  // a bus without a hop
  // The hops end at the first empty nibble.
  EXPECT_EQ(portPathOf(0x01305000)->ports, std::vector<unsigned>{3});
}

// A hub as sysfs lists it: a link in the devices directory to its path, with its node's
// device number.
class UsbfsSysfsHubs : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavik-sysfs-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/bus/usb/devices");
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  void hub(const std::string& path, const std::string& name, const char* dev) {
    std::filesystem::create_directories(root_ + "/devices/" + path);
    if (dev) std::ofstream(root_ + "/devices/" + path + "/dev") << dev << "\n";
    std::filesystem::create_symlink("../../../devices/" + path, devices() + "/" + name);
  }
  std::string devices() const { return root_ + "/bus/usb/devices"; }

  std::string root_;
};

TEST_F(UsbfsSysfsHubs, TheHubOfAPortChainIsTheRootHubOrTheHubOneHopUp) {
  hub("pci0/usb1", "usb1", "189:0");
  hub("pci0/usb1/1-3", "1-3", "189:4");
  hub("pci0/usb1/1-3/1-3.2", "1-3.2", "189:7");
  hub("pci0/usb1/1-4", "1-4", nullptr);  // no node to tell
  struct Case {
    PortPath device;
    const char* syspath;  // under the root; null for none
    dev_t devt;
  };
  const Case cases[] = {
      {{1, {2}}, "/devices/pci0/usb1", makedev(189, 0)},
      {{1, {3, 1}}, "/devices/pci0/usb1/1-3", makedev(189, 4)},
      {{1, {3, 2, 5}}, "/devices/pci0/usb1/1-3/1-3.2", makedev(189, 7)},
      {{2, {1}}, nullptr, 0},     // no such bus
      {{1, {5, 1}}, nullptr, 0},  // no hub on port 5
      {{1, {4, 1}}, nullptr, 0},
      {{1, {}}, nullptr, 0},
  };
  for (const auto& c : cases) {
    auto found = hubOf(c.device, devices());
    if (!c.syspath) {
      EXPECT_FALSE(found) << found->syspath;
      continue;
    }
    ASSERT_TRUE(found) << c.syspath;
    EXPECT_EQ(found->syspath, root_ + c.syspath);
    EXPECT_EQ(found->devt, c.devt) << c.syspath;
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
