// USB on a real kernel: the built daemon in a test VM with QEMU's emulated devices on xHCI
// (keyboard on port 1, tablet on port 2, MTP on port 3), real drivers, real usbfs and real hotplug
// through QMP.
#include <gtest/gtest.h>

#include <string>

#include "vm/guest_vm.h"

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;

class UsbVmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = vmUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::string why;
    vm_ = GuestVm::boot(&why);
    ASSERT_TRUE(vm_) << why;
  }
  void TearDown() override {
    if (HasFailure() && vm_) std::printf("-- guest console:\n%s\n", vm_->console().c_str());
  }

  // A sysfs attribute of a device or interface under /sys/bus/usb/devices.
  std::string attribute(const std::string& node, const std::string& name) {
    return vm_->output("cat /sys/bus/usb/devices/" + node + "/" + name);
  }
  // The driver bound to an interface ("1-1:1.0"), "none" when there is none.
  std::string driverOf(const std::string& interface) {
    return vm_->output("d=$(readlink /sys/bus/usb/devices/" + interface +
                       "/driver) && basename $d || echo none");
  }
  // Waits in the guest until the shell condition holds.
  bool waitInGuest(const std::string& condition, std::chrono::seconds limit = 15s) {
    std::string tries = std::to_string(limit.count() * 20);
    return vm_->run("for i in $(seq " + tries + "); do " + condition +
                        " && exit 0; sleep 0.05; done; exit 1",
                    limit + 5s)
               .status == 0;
  }
  bool waitForDriver(const std::string& interface, const std::string& driver) {
    return waitInGuest("[ \"$(basename \"$(readlink /sys/bus/usb/devices/" + interface +
                       "/driver)\")\" = " + driver + " ]");
  }
  // Unplugs the keyboard through QMP and waits until the guest has seen it go.
  void unplugKeyboard() {
    ASSERT_EQ(vm_->qmp().execute("device_del", {{"id", "kbd"}}),
              Json({{"return", Json::object()}}));
    ASSERT_TRUE(vm_->qmp().waitForEvent("DEVICE_DELETED", "kbd"));
    ASSERT_TRUE(waitInGuest("[ ! -e /sys/bus/usb/devices/1-1 ]")) << vm_->console();
  }
  // Plugs it in again on the same port.
  void plugKeyboard() {
    Json added = vm_->qmp().execute(
        "device_add", {{"driver", "usb-kbd"}, {"id", "kbd"}, {"bus", "xhci.0"}, {"port", "1"}});
    ASSERT_EQ(added, Json({{"return", Json::object()}}));
  }

  std::unique_ptr<GuestVm> vm_;
};

TEST_F(UsbVmTest, TheGuestSeesTheEmulatedDevicesWithTheirDriversAndNodes) {
  struct Expected {
    const char* node;
    const char* ids;
    const char* interfaceClass;  // class, subclass, protocol of interface 0
    const char* driver;
  };
  const Expected devices[] = {
      {"1-1", "0627:0001", "03 01 01", "usbhid"},  // boot keyboard
      {"1-2", "0627:0001", "03 00 00", "usbhid"},  // tablet
      {"1-3", "46f4:0004", "06 01 01", "none"},    // MTP: still image, no kernel driver
  };
  for (const auto& d : devices) {
    SCOPED_TRACE(d.node);
    std::string node = d.node;
    EXPECT_EQ(attribute(node, "idVendor") + ":" + attribute(node, "idProduct"), d.ids);
    std::string interface = node + ":1.0";
    EXPECT_EQ(vm_->output("cd /sys/bus/usb/devices/" + interface +
                          " && echo $(cat bInterfaceClass bInterfaceSubClass bInterfaceProtocol)"),
              d.interfaceClass);
    EXPECT_EQ(driverOf(interface), d.driver);
    // The device node: /dev/bus/usb/BBB/DDD, a character device of major 189.
    EXPECT_EQ(vm_->output("stat -c '%F %t' /dev/bus/usb/$(printf '%03d/%03d' $(cat "
                          "/sys/bus/usb/devices/" +
                          node + "/busnum /sys/bus/usb/devices/" + node + "/devnum))"),
              "character special file bd");
  }
  std::printf("guest agent ready %.2f s after the kernel started\n", vm_->readyAfter());
}

TEST_F(UsbVmTest, AQmpReplugBringsTheKeyboardBackOnItsPortWithANewDeviceNumber) {
  std::string devnum = attribute("1-1", "devnum");
  std::string serial = attribute("1-1", "serial");
  ASSERT_NO_FATAL_FAILURE(unplugKeyboard());
  EXPECT_EQ(driverOf("1-2:1.0"), "usbhid");  // the tablet stays
  ASSERT_NO_FATAL_FAILURE(plugKeyboard());
  ASSERT_TRUE(waitForDriver("1-1:1.0", "usbhid")) << vm_->console();
  EXPECT_NE(attribute("1-1", "devnum"), devnum);
  EXPECT_EQ(attribute("1-1", "serial"), serial);
}

}  // namespace
}  // namespace tavik::testing
