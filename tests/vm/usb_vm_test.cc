// USB on a real kernel: the built daemon in a test VM with QEMU's emulated devices on xHCI
// (keyboard on port 1, tablet on port 2, MTP on port 3), real drivers, real usbfs and real hotplug
// through QMP.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "harness/namespaces.h"
#include "vm/guest_vm.h"

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;

// QEMU's keyboard and tablet are both 0627:0001; the serial tells them apart.
constexpr int kQemuVendor = 0x0627;
constexpr int kHidProduct = 0x0001;
// Locations: bus 1 in the top byte, then the port of the root hub in the next nibble.
constexpr uint32_t kKeyboardLocation = 0x01100000;

// A capture request for a device of the VM, by the serial the guest shows.
Json captureRequest(const std::string& op, int vendor, int product, const std::string& serial) {
  return {{"v", 1}, {"op", op}, {"vendorId", vendor}, {"productId", product}, {"serial", serial}};
}

std::string keyOf(int vendor, int product, const std::string& serial) {
  return std::to_string(vendor) + ":" + std::to_string(product) + ":" + serial;
}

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

  // The daemon in the guest, as root with its default paths, and a console user for the clients.
  void startDaemon() {
    std::string uid = std::to_string(kConsoleUid);
    std::string seat = "printf 'IS_SEAT0=1\\nACTIVE=c1\\nACTIVE_UID=" + uid +
                       "\\nSESSIONS=c1\\nUIDS=" + uid + "\\n' > /run/systemd/seats/seat0";
    ASSERT_EQ(vm_->output("mkdir -p /run/systemd/seats && " + seat + " && (setsid " +
                          daemonBinary() + " </dev/null >/tmp/daemon.log 2>&1 &)"),
              "");
    ASSERT_TRUE(waitInGuest("[ -S /run/tavik-usb-helper.sock ]")) << daemonLog();
  }
  // The multicast groups of the daemon's uevent sockets: 00000001 the kernel's, 00000002 udev's.
  std::string eventGroups() {
    return vm_->output(
        "p=$(pidof tavik-usb-helper) && for i in $(ls -l /proc/$p/fd | sed -n "
        "'s/.*socket:\\[\\([0-9]*\\)\\]$/\\1/p'); do awk -v i=$i '$2 == 15 && $NF == i "
        "{ print $4 }' /proc/net/netlink; done | sort -u");
  }
  // The daemon under a stand-in service manager that keeps descriptors and starts the daemon
  // again whenever it exits, with TAVIK_KEEP_ON_STOP=1.
  void startKeepingDaemon() {
    std::string uid = std::to_string(kConsoleUid);
    std::string seat = "printf 'IS_SEAT0=1\\nACTIVE=c1\\nACTIVE_UID=" + uid +
                       "\\nSESSIONS=c1\\nUIDS=" + uid + "\\n' > /run/systemd/seats/seat0";
    ASSERT_EQ(vm_->output("mkdir -p /run/systemd/seats && " + seat +
                          " && (setsid " TAVIK_STAND_IN_MANAGER_PATH " " + daemonBinary() +
                          " /tmp/daemon.log </dev/null >/tmp/manager.log 2>&1 &)"),
              "");
    ASSERT_TRUE(waitForLog("serving the user at the console")) << daemonLog();
  }
  // What a test keeps of the keyboard captured before a kept stop.
  struct KeptKeyboard {
    std::string serial, key, node;
    int bindings = 0;  // usbhid's bindings to it before the stop
  };
  // The daemon under the stand-in manager captures the keyboard by its serial and stops with
  // SIGTERM, keeping it; the manager holds the next start until /tmp/manager.hold goes.
  void captureKeyboardAndStopKeeping(KeptKeyboard* kept) {
    ASSERT_NO_FATAL_FAILURE(startKeepingDaemon());
    kept->serial = attribute("1-1", "serial");
    kept->key = keyOf(kQemuVendor, kHidProduct, kept->serial);
    ASSERT_EQ(ask(captureRequest("capture", kQemuVendor, kHidProduct, kept->serial)),
              Json({{"ok", true}}))
        << daemonLog();
    kept->node = nodeOf("1-1");
    kept->bindings = keyboardBindings();
    vm_->output("touch /tmp/manager.hold && kill -TERM $(pidof tavik-usb-helper)");
    ASSERT_TRUE(waitInGuest("! pidof tavik-usb-helper >/dev/null")) << daemonLog();
  }
  // Reads the keyboard interface's driver link every 10 ms ("none" while it has none, or is
  // away) until stopDriverSampler, which gives the samples counted ("N driver" a line).
  void startDriverSampler() {
    vm_->output(
        "rm -f /tmp/sampler.stop; (while [ ! -e /tmp/sampler.stop ]; do "
        "d=$(readlink /sys/bus/usb/devices/1-1:1.0/driver) && basename $d || echo none; "
        "sleep 0.01; done > /tmp/drivers.log 2>&1 &)");
    ASSERT_TRUE(waitInGuest("[ -s /tmp/drivers.log ]"));
  }
  std::string stopDriverSampler() {
    vm_->output("touch /tmp/sampler.stop; sleep 0.1");
    return vm_->output("sort /tmp/drivers.log | uniq -c");
  }
  std::string daemonLog() { return vm_->output("cat /tmp/daemon.log"); }
  bool waitForLog(const std::string& text, std::chrono::seconds limit = 15s) {
    return waitInGuest("grep -qF -- " + shellQuote(text) + " /tmp/daemon.log", limit);
  }
  // One request as the console user, through the client tool; the reply. The time the request
  // took, as the guest's client saw it, goes to elapsed when given.
  Json ask(const Json& request, double* elapsed = nullptr) {
    GuestResult r = vm_->run(
        "s=$(date +%s%N); setpriv --reuid=" + std::to_string(kConsoleUid) +
        " --regid=" + std::to_string(kConsoleUid) + " --clear-groups " TAVIK_CLIENT_PATH " --raw " +
        shellQuote(compactText(request)) + "; e=$(date +%s%N); echo; echo $(((e - s) / 1000))");
    size_t last = r.output.rfind('\n');
    if (elapsed && last != std::string::npos)
      *elapsed = std::atof(r.output.c_str() + last + 1) / 1e6;
    auto reply = parseJson(r.output.substr(0, last));
    return reply ? *reply : Json("<no reply: " + r.output + ">");
  }
  Json list() { return ask({{"v", 1}, {"op", "list"}}); }
  // `tavik-client devices --json` as the console user.
  Json devicesInGuest() {
    std::string uid = std::to_string(kConsoleUid);
    GuestResult r = vm_->run("setpriv --reuid=" + uid + " --regid=" + uid +
                             " --clear-groups " TAVIK_CLIENT_PATH " devices --json");
    auto parsed = parseJson(r.output);
    return parsed ? *parsed : Json("<not JSON: " + r.output + ">");
  }
  // The times the kernel has bound usbhid to the keyboard since boot (hid-generic reports each).
  int keyboardBindings() {
    return std::atoi(vm_->output("dmesg | grep -c 'USB HID v1.11 Keyboard' || true").c_str());
  }

  // The drivers of every interface of a device ("1-1"), one per line.
  std::string interfaceDrivers(const std::string& node) {
    return vm_->output("for i in /sys/bus/usb/devices/" + node +
                       ":*; do d=$(readlink $i/driver) && basename $d || echo none; done");
  }
  // The device node of a device ("1-1") as it is now.
  std::string nodeOf(const std::string& device) {
    return vm_->output("printf '/dev/bus/usb/%03d/%03d' $(cat /sys/bus/usb/devices/" + device +
                       "/busnum /sys/bus/usb/devices/" + device + "/devnum)");
  }
  // The named-user entries of a node's ACL ("user:4242:rw-"), one per line; empty for none.
  std::string namedEntries(const std::string& node) {
    return vm_->output("getfacl -cn " + node + " 2>/dev/null | grep -E '^user:[0-9]+:' || true");
  }
  std::string consoleEntry() { return "user:" + std::to_string(kConsoleUid) + ":rw-"; }

  // The node's bus and device numbers as usb-host takes them: "hostbus=B,hostaddr=D".
  std::string hostAddress(const std::string& node) {
    return "hostbus=" + attribute(node, "busnum") + ",hostaddr=" + attribute(node, "devnum");
  }

  // A stock QEMU in the guest as the engine, run as the console user (never root), as the VM
  // product runs it: a PC with an xHCI controller and its monitor on /tmp/engine/mon, stopped
  // before its first instruction (no guest needs to run for usb-host to open the device and
  // list it). Its pid.
  std::string startEngine(const std::string& devices = "") {
    std::string uid = std::to_string(kConsoleUid);
    return vm_->output(
        "rm -rf /tmp/engine && mkdir /tmp/engine && chown " + uid +
            " /tmp/engine && setpriv "
            "--reuid=" +
            uid + " --regid=" + uid +
            " --clear-groups "
            "qemu-system-x86_64 -M pc -accel tcg -S -nodefaults -display none -m 32 "
            "-device qemu-xhci,id=x " +
            devices +
            " -monitor unix:/tmp/engine/mon,server=on,wait=off -pidfile /tmp/engine/pid "
            "-daemonize >/tmp/engine.log 2>&1 && cat /tmp/engine/pid",
        60s);
  }
  // One command on the engine's monitor; what it printed.
  std::string engineMonitor(const std::string& command) {
    return vm_->output("printf '%s\\n' " + shellQuote(command) +
                       " | socat -t 1 - UNIX-CONNECT:/tmp/engine/mon");
  }
  // Quits the engine and waits until its process is gone.
  bool quitEngine(const std::string& pid) {
    engineMonitor("quit");
    return waitInGuest("[ ! -e /proc/" + pid + " ]");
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

TEST_F(UsbVmTest, CaptureByIdsTakesTheKeyboardFromUsbhidAndReleaseGivesItBack) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  std::string serial = attribute("1-1", "serial");
  std::string key = keyOf(kQemuVendor, kHidProduct, serial);

  double elapsed = 0;
  EXPECT_EQ(ask(captureRequest("capture", kQemuVendor, kHidProduct, serial), &elapsed),
            Json({{"ok", true}}))
      << daemonLog();
  EXPECT_EQ(interfaceDrivers("1-1"), "usbfs");
  EXPECT_EQ(driverOf("1-2:1.0"), "usbhid");  // the tablet, same ids, another serial
  // The console user alone may open it; the node's owner and mode stay as they were.
  std::string node = nodeOf("1-1");
  EXPECT_EQ(namedEntries(node), consoleEntry());
  EXPECT_EQ(namedEntries(nodeOf("1-2")), "");
  EXPECT_EQ(vm_->output("stat -c '%U %G' " + node), "root root");
  Json report = list();
  EXPECT_EQ(report["captured"], Json::array({key})) << report;
  EXPECT_EQ(report["held"], Json::array({key})) << report;
  ASSERT_TRUE(waitForLog(key + " captured; in effect after ")) << daemonLog();
  std::string line =
      vm_->output("grep -F -- " + shellQuote(key + " captured;") + " /tmp/daemon.log");
  // The same round trip without USB work: the client's start-up and the socket under TCG.
  double listElapsed = 0;
  ask({{"v", 1}, {"op", "list"}}, &listElapsed);
  std::printf(
      "capture of the keyboard (TCG, an upper bound): request %.3f s, a list request %.3f s; "
      "log: %s\n",
      elapsed, listElapsed, line.c_str());

  EXPECT_EQ(ask(captureRequest("release", kQemuVendor, kHidProduct, serial)), Json({{"ok", true}}));
  EXPECT_TRUE(waitForDriver("1-1:1.0", "usbhid")) << daemonLog();
  EXPECT_EQ(namedEntries(node), "");
  EXPECT_EQ(vm_->output("cat /run/tavik-usb-helper/node-acl 2>/dev/null || echo none"), "none");
  report = list();
  EXPECT_EQ(report["captured"], Json::array()) << report;
  EXPECT_EQ(report["held"], Json::array()) << report;
}

TEST_F(UsbVmTest, SigtermGivesTheCapturedKeyboardBackToUsbhidAndEndsTheDaemonCleanly) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  std::string key = keyOf(kQemuVendor, kHidProduct, attribute("1-1", "serial"));
  ASSERT_EQ(ask(captureRequest("capture", kQemuVendor, kHidProduct, attribute("1-1", "serial"))),
            Json({{"ok", true}}))
      << daemonLog();
  ASSERT_EQ(interfaceDrivers("1-1"), "usbfs");

  vm_->output("kill -TERM $(pidof tavik-usb-helper)");
  EXPECT_TRUE(waitInGuest("! pidof tavik-usb-helper >/dev/null", 10s)) << daemonLog();
  EXPECT_TRUE(waitForDriver("1-1:1.0", "usbhid")) << daemonLog();
  std::string log = daemonLog();
  EXPECT_NE(log.find(key + ": released as the daemon stops\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("stopped (0 sessions ended, 1 devices released)")) << log;
  EXPECT_EQ(vm_->run("[ ! -e /run/tavik-usb-helper.sock ]").status, 0);
}

TEST_F(UsbVmTest, AnExactCaptureByLocationIsReleasedWhenItsOwnerExits) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  // The device list names the three devices with the fields the requests take.
  Json devices = devicesInGuest();
  ASSERT_TRUE(devices.is_array() && devices.size() == 3) << devices;
  const std::pair<const char*, int> expected[] = {
      {"1-1", kHidProduct}, {"1-2", kHidProduct}, {"1-3", 0x0004}};
  for (size_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(expected[n].first);
    EXPECT_EQ(devices[n]["sysname"], expected[n].first);
    EXPECT_EQ(devices[n]["productId"], expected[n].second);
    EXPECT_EQ(devices[n]["serial"], attribute(expected[n].first, "serial"));
    EXPECT_EQ(devices[n]["captured"], Json::array());
  }
  EXPECT_EQ(devices[0]["location"], kKeyboardLocation);
  EXPECT_EQ(devices[0]["drivers"], Json::array({"usbhid"}));
  EXPECT_EQ(devices[2]["drivers"], Json::array({"none"}));
  Json tablet = devices[1];

  std::string owner = vm_->output("sleep 600 </dev/null >/dev/null 2>&1 & echo $!");
  std::string serial = tablet["serial"];
  Json request = captureRequest("captureExact", tablet["vendorId"], tablet["productId"], serial);
  request["owner"] = "vm-1";
  request["pid"] = std::atoi(owner.c_str());
  // The location has to be the device's: the tablet's serial at the keyboard's location is none.
  request["location"] = kKeyboardLocation;
  EXPECT_EQ(ask(request), Json({{"ok", false}, {"error", "device absent or ambiguous"}}));
  request["location"] = tablet["location"];
  EXPECT_EQ(ask(request), Json({{"ok", true}})) << daemonLog();
  EXPECT_EQ(devicesInGuest()[1]["captured"],
            Json::array({keyOf(kQemuVendor, kHidProduct, serial)}));
  EXPECT_EQ(interfaceDrivers("1-2"), "usbfs");
  EXPECT_EQ(driverOf("1-1:1.0"), "usbhid");
  std::string node = nodeOf("1-2");
  EXPECT_EQ(namedEntries(node), consoleEntry());
  std::string key = keyOf(kQemuVendor, kHidProduct, serial);
  EXPECT_EQ(list()["captured"], Json::array({key}));

  vm_->output("kill " + owner);
  EXPECT_TRUE(waitForLog(key + ": owner " + owner + ":")) << daemonLog();
  EXPECT_TRUE(waitForLog(" (pid:start) exited; released")) << daemonLog();
  EXPECT_TRUE(waitForDriver("1-2:1.0", "usbhid")) << daemonLog();
  EXPECT_EQ(list()["captured"], Json::array());
  EXPECT_EQ(namedEntries(node), "");
}

// A restart with the keep setting under a service manager that keeps descriptors: the port and
// interface claims live on the open files the manager holds, so usbhid never binds while no
// daemon runs. A sampler in the guest reads the interface's driver link every 10 ms across it.
class UsbVmCarryTest : public UsbVmTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UsbVmCarryTest, ACapturedKeyboardStaysCapturedAcrossTheRestartWithoutUsbhidInBetween) {
  ASSERT_NO_FATAL_FAILURE(startKeepingDaemon());
  std::string serial = attribute("1-1", "serial");
  std::string key = keyOf(kQemuVendor, kHidProduct, serial);
  ASSERT_EQ(ask(captureRequest("capture", kQemuVendor, kHidProduct, serial)), Json({{"ok", true}}))
      << daemonLog();
  ASSERT_EQ(interfaceDrivers("1-1"), "usbfs");
  std::string node = nodeOf("1-1");
  int bindings = keyboardBindings();
  ASSERT_NO_FATAL_FAILURE(startDriverSampler());

  std::string first = vm_->output("pidof tavik-usb-helper");
  vm_->output(std::string("kill -") + GetParam() + " " + first);
  ASSERT_TRUE(waitForLog("taken back from the last run: 1 USB captures", 30s)) << daemonLog();
  EXPECT_NE(vm_->output("pidof tavik-usb-helper"), first);
  EXPECT_TRUE(waitForLog(key + ": capture taken back from the last run, interfaces held"))
      << daemonLog();
  std::string samples = stopDriverSampler();
  std::printf("keyboard interface driver across the restart (SIGTERM/SIGKILL %s): %s\n", GetParam(),
              samples.c_str());
  EXPECT_EQ(samples.find("usbhid"), std::string::npos) << samples;
  EXPECT_EQ(keyboardBindings(), bindings) << vm_->output("dmesg | tail -20");
  EXPECT_EQ(interfaceDrivers("1-1"), "usbfs");
  EXPECT_EQ(nodeOf("1-1"), node);
  EXPECT_EQ(namedEntries(node), consoleEntry());
  Json report = list();
  EXPECT_EQ(report["captured"], Json::array({key})) << report;
  EXPECT_EQ(report["held"], Json::array({key})) << report;

  // Release gives it back, as for a capture of this run.
  EXPECT_EQ(ask(captureRequest("release", kQemuVendor, kHidProduct, serial)), Json({{"ok", true}}));
  EXPECT_TRUE(waitForDriver("1-1:1.0", "usbhid")) << daemonLog();
  EXPECT_EQ(namedEntries(node), "");
  EXPECT_EQ(vm_->output("cat /run/tavik-usb-helper/node-acl 2>/dev/null || echo none"), "none");
}

INSTANTIATE_TEST_SUITE_P(Restarts, UsbVmCarryTest, ::testing::Values("TERM", "KILL"),
                         [](const auto& info) { return std::string(info.param); });

// The keyboard unplugged and plugged in again while no daemon runs: on its claimed port it comes
// up unconfigured, the next start finds a new attachment behind the kept descriptors, and the
// standing request captures it again with the port's claim, usbhid never binding.
TEST_F(UsbVmTest, AKeyboardPluggedInAgainWhileNoDaemonRanIsCapturedAgainWithoutUsbhid) {
  KeptKeyboard kept;
  ASSERT_NO_FATAL_FAILURE(captureKeyboardAndStopKeeping(&kept));
  const auto& [serial, key, node, bindings] = kept;
  ASSERT_NO_FATAL_FAILURE(unplugKeyboard());
  ASSERT_NO_FATAL_FAILURE(plugKeyboard());
  ASSERT_TRUE(waitInGuest("[ -e /sys/bus/usb/devices/1-1 ]"));
  EXPECT_EQ(attribute("1-1", "bConfigurationValue"), "");  // unconfigured on its claimed port
  vm_->output("rm /tmp/manager.hold");

  EXPECT_TRUE(waitForLog(key + ": capture not taken back (the device was plugged in again "
                               "meanwhile)"))
      << daemonLog();
  EXPECT_TRUE(waitForLog(" (re-capture)")) << daemonLog();
  EXPECT_EQ(interfaceDrivers("1-1"), "none");  // free for the engine, no host driver
  EXPECT_EQ(keyboardBindings(), bindings) << vm_->output("dmesg | tail -20");
  EXPECT_NE(nodeOf("1-1"), node);
  EXPECT_EQ(namedEntries(nodeOf("1-1")), consoleEntry());
  EXPECT_EQ(list()["captured"], Json::array({key}));
  EXPECT_EQ(ask(captureRequest("release", kQemuVendor, kHidProduct, serial)), Json({{"ok", true}}));
  EXPECT_TRUE(waitForDriver("1-1:1.0", "usbhid")) << daemonLog();
}

// The keyboard unplugged while no daemon runs and still away when the next start takes the
// capture back: the kept port claim is parked for the standing request, as for an unplug while
// the daemon runs, so the keyboard plugged in again comes up with no host driver and is captured
// again. A sampler reads the interface's driver link every 10 ms from the unplug on.
TEST_F(UsbVmTest, AKeyboardUnpluggedWhileNoDaemonRanKeepsItsPortClaimUntilItIsBack) {
  KeptKeyboard kept;
  ASSERT_NO_FATAL_FAILURE(captureKeyboardAndStopKeeping(&kept));
  const auto& [serial, key, node, bindings] = kept;
  ASSERT_NO_FATAL_FAILURE(unplugKeyboard());
  ASSERT_NO_FATAL_FAILURE(startDriverSampler());
  vm_->output("rm /tmp/manager.hold");

  EXPECT_TRUE(waitForLog(key + ": capture not taken back (device is gone)")) << daemonLog();
  EXPECT_TRUE(waitForLog(key + " terminated; waiting for it to come back")) << daemonLog();
  ASSERT_TRUE(waitForLog("taken back from the last run: 0 USB captures")) << daemonLog();
  EXPECT_EQ(list()["lost"], Json::array({key}));
  ASSERT_NO_FATAL_FAILURE(plugKeyboard());
  EXPECT_TRUE(waitForLog(" (re-capture)")) << daemonLog();
  std::string samples = stopDriverSampler();
  std::printf("keyboard interface driver from the unplug to the re-capture: %s\n", samples.c_str());
  EXPECT_EQ(samples.find("usbhid"), std::string::npos) << samples;
  EXPECT_EQ(keyboardBindings(), bindings) << vm_->output("dmesg | tail -20");
  EXPECT_EQ(interfaceDrivers("1-1"), "none");  // free for the engine, no host driver
  EXPECT_NE(nodeOf("1-1"), node);
  EXPECT_EQ(namedEntries(nodeOf("1-1")), consoleEntry());
  Json report = list();
  EXPECT_EQ(report["captured"], Json::array({key})) << report;
  EXPECT_EQ(report["lost"], Json::array()) << report;

  // The parked claim went to the capture; release gives the keyboard back to usbhid.
  EXPECT_EQ(ask(captureRequest("release", kQemuVendor, kHidProduct, serial)), Json({{"ok", true}}));
  EXPECT_TRUE(waitForDriver("1-1:1.0", "usbhid")) << daemonLog();
  EXPECT_EQ(namedEntries(nodeOf("1-1")), "");
}

// A kept capture that the next start cannot take back (its record cut, or naming the capture
// twice) is given back through the descriptors the manager still holds: the claims go, usbhid
// binds again, the entry goes.
struct BrokenRecord {
  const char* name;
  const char* breakIt;  // a shell command on $f, the record
  const char* said;     // why the start says it cannot take it, or how that begins
};

class UsbVmBrokenRecordTest : public UsbVmTest,
                              public ::testing::WithParamInterface<BrokenRecord> {};

TEST_P(UsbVmBrokenRecordTest, AKeptCaptureWhoseRecordCannotBeTakenGoesBackToUsbhidAtTheNextStart) {
  KeptKeyboard kept;
  ASSERT_NO_FATAL_FAILURE(captureKeyboardAndStopKeeping(&kept));
  const std::string& node = kept.node;
  EXPECT_EQ(driverOf("1-1:1.0"), "usbfs");  // held, through the descriptor the manager keeps
  EXPECT_EQ(vm_->output(std::string("f=/run/tavik-usb-helper/carried.json; ") + GetParam().breakIt +
                        " && rm /tmp/manager.hold"),
            "");
  EXPECT_TRUE(
      waitForLog(std::string("the record of the last run cannot be taken (") + GetParam().said))
      << daemonLog();
  EXPECT_TRUE(waitForLog("); starting clean")) << daemonLog();
  EXPECT_TRUE(waitForDriver("1-1:1.0", "usbhid")) << daemonLog();
  EXPECT_TRUE(waitForLog("usb: " + node +
                         " given back to the host's drivers (kept by the last run, not taken "
                         "back)"))
      << daemonLog();
  EXPECT_EQ(vm_->run("grep -qF 'captured by a run that was killed' /tmp/daemon.log").status, 1);
  EXPECT_EQ(vm_->run("grep -qF 'terminated' /tmp/daemon.log").status, 1) << daemonLog();
  EXPECT_EQ(namedEntries(node), "");
  EXPECT_EQ(vm_->output("cat /run/tavik-usb-helper/node-acl 2>/dev/null || echo none"), "none");
  EXPECT_EQ(list()["captured"], Json::array());
}

INSTANTIATE_TEST_SUITE_P(
    Records, UsbVmBrokenRecordTest,
    ::testing::Values(
        BrokenRecord{"Cut", "head -c 20 $f > $f.cut && chmod 600 $f.cut && mv $f.cut $f",
                     "cut or not JSON"},
        BrokenRecord{"CaptureNamedTwice",
                     "sed -i 's/\"captured\":\\[\\({[^}]*}\\)\\]/\"captured\":[\\1,\\1]/' $f && "
                     "grep -qF '\"location\":17825792},{' $f",
                     "it names the capture 1575:1:"}),
    [](const auto& info) { return std::string(info.param.name); });

// The kernel gives nothing back when a killed daemon's descriptors close: the port claim goes,
// but the interfaces stay without a driver and the ACL entry stays on the node. The next start
// undoes both from the record it keeps under /run/tavik-usb-helper.
// A group entry that the node's mask limited (group 100 may read only) is limited as before
// while the capture stands and after, entries and mask as they were.
TEST_F(UsbVmTest, TheStartAfterAKillGivesTheKeyboardBackAndRemovesTheAclEntry) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  std::string serial = attribute("1-1", "serial");
  std::string node = nodeOf("1-1");
  const std::string acl = "getfacl -cn " + node + " 2>/dev/null | grep -v '^user:[0-9][0-9]*:'";
  ASSERT_EQ(vm_->output("setfacl -m g:100:rw-,m::r-- " + node + " && " + acl),
            "user::rw-\ngroup::---\ngroup:100:rw-\t#effective:r--\nmask::r--\nother::---");
  std::string before = vm_->output("getfacl -cn " + node);
  ASSERT_EQ(ask(captureRequest("capture", kQemuVendor, kHidProduct, serial)), Json({{"ok", true}}))
      << daemonLog();
  ASSERT_EQ(namedEntries(node), consoleEntry());
  EXPECT_NE(vm_->output(acl).find("group:100:r--\n"), std::string::npos) << vm_->output(acl);
  EXPECT_NE(vm_->output("cat /run/tavik-usb-helper/node-acl"), "");

  vm_->output("kill -KILL $(pidof tavik-usb-helper) && rm -f /run/tavik-usb-helper.sock");
  ASSERT_TRUE(waitInGuest("! pidof tavik-usb-helper >/dev/null"));
  std::printf("after SIGKILL: keyboard interface driver %s, node ACL entries \"%s\"\n",
              driverOf("1-1:1.0").c_str(), namedEntries(node).c_str());
  EXPECT_EQ(namedEntries(node), consoleEntry());  // nothing but the next start removes it

  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_TRUE(waitForDriver("1-1:1.0", "usbhid")) << daemonLog();
  EXPECT_TRUE(waitForLog("usb: " + node + " given back to the host's drivers")) << daemonLog();
  EXPECT_EQ(namedEntries(node), "");
  EXPECT_EQ(vm_->output("getfacl -cn " + node), before);
  EXPECT_EQ(vm_->output("cat /run/tavik-usb-helper/node-acl 2>/dev/null || echo none"), "none");
  EXPECT_EQ(list()["captured"], Json::array());
}

TEST_F(UsbVmTest, TheStillImageCheckFindsTheMtpDeviceSilentAndKeepsItHeld) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  std::string serial = attribute("1-3", "serial");
  std::string key = keyOf(0x46f4, 0x0004, serial);
  EXPECT_EQ(ask(captureRequest("capture", 0x46f4, 0x0004, serial)), Json({{"ok", true}}))
      << daemonLog();
  ASSERT_TRUE(waitForLog(key + ": still-image interface 0: status 0x")) << daemonLog();
  std::string lines = vm_->output("grep -F -- " + shellQuote(key) + " /tmp/daemon.log");
  std::printf("%s\n", lines.c_str());
  // QEMU's MTP device answers Get Device Status with an empty data stage: fewer than 4 bytes
  // count as silence, so the bulk IN endpoint is drained (it has nothing) and the status asked
  // for until the 5 s limit.
  EXPECT_NE(lines.find(key + ": still-image responder silent; drained 0 bytes; status now 0x0000"),
            std::string::npos)
      << lines;
  std::smatch last;
  ASSERT_TRUE(std::regex_search(
      lines, last, std::regex("still-image interface 0: status 0x0000 after ([0-9.]+) s")))
      << lines;
  EXPECT_GE(std::stod(last[1]), 5.0);
  EXPECT_NE(lines.find(key + " captured; in effect after "), std::string::npos) << lines;
  EXPECT_EQ(list()["held"], Json::array({key}));
}

TEST_F(UsbVmTest, AStockQemuTakesTheKeyboardAfterHandoffAndTheCaptureStandsAfterItQuits) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  std::string serial = attribute("1-1", "serial");
  std::string key = keyOf(kQemuVendor, kHidProduct, serial);
  int bindings = keyboardBindings();
  // Before the capture the console user's engine cannot open the device: it does not start.
  std::string refused = startEngine("-device usb-host,bus=x.0,id=h," + hostAddress("1-1"));
  std::string why = vm_->output("cat /tmp/engine.log");
  EXPECT_EQ(refused, "<status 1: >");
  EXPECT_NE(why.find("failed to open host usb device 1:"), std::string::npos) << why;
  EXPECT_EQ(driverOf("1-1:1.0"), "usbhid");

  ASSERT_EQ(ask(captureRequest("capture", kQemuVendor, kHidProduct, serial)), Json({{"ok", true}}))
      << daemonLog();
  EXPECT_EQ(ask(captureRequest("handoff", kQemuVendor, kHidProduct, serial)), Json({{"ok", true}}));
  EXPECT_TRUE(waitForLog(key + " handed off (1 interfaces)")) << daemonLog();
  // Free for the engine's claims: no driver, not even the daemon's usbfs claim.
  EXPECT_EQ(interfaceDrivers("1-1"), "none");

  std::string pid = startEngine("-device usb-host,bus=x.0,id=h," + hostAddress("1-1"));
  ASSERT_GT(std::atoi(pid.c_str()), 0) << pid << vm_->output("cat /tmp/engine.log");
  EXPECT_NE(engineMonitor("info usb").find("Product QEMU USB Keyboard"), std::string::npos)
      << vm_->output("cat /tmp/engine.log");
  ASSERT_TRUE(quitEngine(pid));

  // QEMU resets the device as it lets go; the capture keeps the host drivers off all the same.
  EXPECT_EQ(list()["captured"], Json::array({key}));
  EXPECT_NE(driverOf("1-1:1.0"), "usbhid");
  EXPECT_EQ(keyboardBindings(), bindings);
}

TEST_F(UsbVmTest, TheHandoffWatchHandsTheKeyboardToTheEngineOnceItOpensIt) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  std::string serial = attribute("1-1", "serial");
  std::string key = keyOf(kQemuVendor, kHidProduct, serial);
  std::string pid = startEngine();
  ASSERT_GT(std::atoi(pid.c_str()), 0) << pid << vm_->output("cat /tmp/engine.log");
  Json request = captureRequest("capture", kQemuVendor, kHidProduct, serial);
  request["pid"] = std::atoi(pid.c_str());
  ASSERT_EQ(ask(request), Json({{"ok", true}})) << daemonLog();

  engineMonitor("device_add usb-host,bus=x.0,id=h," + hostAddress("1-1"));
  EXPECT_TRUE(waitForLog(key + ": pid " + pid + " has the device open")) << daemonLog();
  EXPECT_TRUE(waitForLog(key + " handed off (1 interfaces)")) << daemonLog();
  EXPECT_EQ(interfaceDrivers("1-1"), "none");  // free for the engine's first claim
  EXPECT_NE(engineMonitor("info usb").find("Product QEMU USB Keyboard"), std::string::npos);
  ASSERT_TRUE(quitEngine(pid));
  EXPECT_EQ(list()["captured"], Json::array({key}));
  EXPECT_NE(driverOf("1-1:1.0"), "usbhid");
}

TEST_F(UsbVmTest, AKeyboardReleasedWhileAwayGetsUsbhidWhenItComesBack) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  std::string serial = attribute("1-1", "serial");
  std::string key = keyOf(kQemuVendor, kHidProduct, serial);
  ASSERT_EQ(ask(captureRequest("capture", kQemuVendor, kHidProduct, serial)), Json({{"ok", true}}))
      << daemonLog();
  ASSERT_NO_FATAL_FAILURE(unplugKeyboard());
  ASSERT_TRUE(waitForLog(key + " terminated; waiting for it to come back")) << daemonLog();
  EXPECT_EQ(ask(captureRequest("release", kQemuVendor, kHidProduct, serial)), Json({{"ok", true}}));
  EXPECT_EQ(list()["lost"], Json::array());

  // Nobody wants it any more: the port kept for it must not keep the host drivers off.
  ASSERT_NO_FATAL_FAILURE(plugKeyboard());
  EXPECT_TRUE(waitForDriver("1-1:1.0", "usbhid")) << daemonLog();
  EXPECT_EQ(list()["captured"], Json::array());
}

// A re-capture acts once the kernel has bound the replugged device, never before its probe (which
// undid the configuration it set: a 3 s re-capture about once in twenty replugs). Fifty replugs
// in a row, each captured again at once; the slowest is printed.
TEST_F(UsbVmTest, FiftyReplugsInARowAreEachCapturedAgainAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  std::string serial = attribute("1-1", "serial");
  std::string key = keyOf(kQemuVendor, kHidProduct, serial);
  ASSERT_EQ(ask(captureRequest("capture", kQemuVendor, kHidProduct, serial)), Json({{"ok", true}}))
      << daemonLog();
  constexpr int kReplugs = 50;
  for (int n = 1; n <= kReplugs; ++n) {
    SCOPED_TRACE(n);
    ASSERT_NO_FATAL_FAILURE(unplugKeyboard());
    ASSERT_NO_FATAL_FAILURE(plugKeyboard());
    ASSERT_TRUE(waitInGuest("[ $(grep -cF -- " + shellQuote(key + " captured; in effect after ") +
                            " /tmp/daemon.log) -gt " + std::to_string(n) + " ]"))
        << daemonLog();
  }
  std::string log = daemonLog();
  EXPECT_EQ(log.find("capturing again"), std::string::npos) << log;
  EXPECT_EQ(log.find("failed"), std::string::npos) << log;
  std::regex recapture("in effect after ([0-9.]+) s(, interfaces held)? \\(re-capture\\)");
  double slowest = 0, total = 0;
  int count = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), recapture), end; it != end; ++it) {
    double seconds = std::stod((*it)[1]);
    slowest = std::max(slowest, seconds);
    total += seconds;
    ++count;
  }
  EXPECT_EQ(count, kReplugs);
  std::printf(
      "%d replugs of the captured keyboard (TCG): re-capture in effect after %.2f s at "
      "the slowest, %.3f s on average\n",
      count, slowest, count ? total / count : 0.0);
  EXPECT_EQ(list()["captured"], Json::array({key}));
}

// The daemon's device events: the kernel's uevent group where no udevd runs, udev's where it
// does.
enum class Events { kKernel, kUdev };

void PrintTo(Events events, std::ostream* out) {
  *out << (events == Events::kKernel ? "kernel uevents" : "udevd");
}

class UsbVmReplugTest : public UsbVmTest, public ::testing::WithParamInterface<Events> {
 protected:
  // udevd in the guest's chroot (its tools refuse a chroot without the variable), with the
  // devices present at boot triggered as a boot would.
  void startUdevd() {
    EXPECT_EQ(vm_->output("export SYSTEMD_IGNORE_CHROOT=1; /lib/systemd/systemd-udevd --daemon "
                          ">/tmp/udevd.log 2>&1 && udevadm trigger --action=add && "
                          "udevadm settle -t 20 && [ -S /run/udev/control ]",
                          60s),
              "");
  }

  // Starts udevd for the udev case and the daemon, captures the keyboard, unplugs it and plugs it
  // in again, and waits for the daemon's lines on the way. The times usbhid had been bound to the
  // keyboard before the unplug go to bindings.
  void captureAndReplugKeyboard(int* bindings) {
    if (GetParam() == Events::kUdev) {
      ASSERT_NO_FATAL_FAILURE(startUdevd());
    }
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    key_ = keyOf(kQemuVendor, kHidProduct, attribute("1-1", "serial"));
    ASSERT_EQ(ask(captureRequest("capture", kQemuVendor, kHidProduct, attribute("1-1", "serial"))),
              Json({{"ok", true}}))
        << daemonLog();
    *bindings = keyboardBindings();
    EXPECT_EQ(eventGroups(), GetParam() == Events::kUdev ? "00000002" : "00000001");

    ASSERT_NO_FATAL_FAILURE(unplugKeyboard());
    EXPECT_TRUE(waitForLog(key_ + " terminated; waiting for it to come back")) << daemonLog();
    EXPECT_EQ(list()["lost"], Json::array({key_}));

    ASSERT_NO_FATAL_FAILURE(plugKeyboard());
    ASSERT_TRUE(waitInGuest("grep -F -- " + shellQuote(key_ + " captured; in effect after ") +
                            " /tmp/daemon.log | grep -qF ' (re-capture)'"))
        << daemonLog();
  }

  std::string key_;
};

TEST_P(UsbVmReplugTest, AReplugOfTheCapturedKeyboardIsCapturedAgainWithoutUsbhidInBetween) {
  int bindings = 0;
  ASSERT_NO_FATAL_FAILURE(captureAndReplugKeyboard(&bindings));
  Json report = list();
  EXPECT_EQ(report["captured"], Json::array({key_})) << report;
  EXPECT_EQ(report["lost"], Json::array()) << report;
  EXPECT_EQ(keyboardBindings(), bindings) << vm_->output("dmesg | tail -8") << daemonLog();
  EXPECT_NE(driverOf("1-1:1.0"), "usbhid");
  // The console user's entry is on the new node, and stays through a "change" event, on which
  // udev's rules may rewrite the node's ACL.
  std::string node = nodeOf("1-1");
  EXPECT_EQ(namedEntries(node), consoleEntry());
  vm_->output("echo change > /sys/bus/usb/devices/1-1/uevent" +
              std::string(GetParam() == Events::kUdev ? " && udevadm settle -t 10" : "") +
              " && sleep 0.5");
  EXPECT_EQ(namedEntries(node), consoleEntry()) << daemonLog();

  // The console user's QEMU takes the replugged keyboard by its port.
  std::string serial = attribute("1-1", "serial");
  EXPECT_EQ(ask(captureRequest("handoff", kQemuVendor, kHidProduct, serial)), Json({{"ok", true}}));
  std::string pid = startEngine("-device usb-host,bus=x.0,id=h,hostbus=1,hostport=1");
  ASSERT_GT(std::atoi(pid.c_str()), 0) << pid << vm_->output("cat /tmp/engine.log");
  // By port, usb-host finds the device on its scan (every 2 s), which runs while the machine
  // runs, not at its start.
  engineMonitor("cont");
  EXPECT_TRUE(
      waitInGuest("printf 'info usb\\n' | socat -t 1 - UNIX-CONNECT:/tmp/engine/mon | "
                  "grep -q 'Product QEMU USB Keyboard'",
                  10s))
      << vm_->output("cat /tmp/engine.log");
  ASSERT_TRUE(quitEngine(pid));

  // The port kept through the replug goes back with the release, and the entry goes.
  EXPECT_EQ(ask(captureRequest("release", kQemuVendor, kHidProduct, serial)), Json({{"ok", true}}));
  EXPECT_TRUE(waitForDriver("1-1:1.0", "usbhid")) << daemonLog();
  EXPECT_EQ(namedEntries(node), "");
}

// "capture" asked again while the captured keyboard is away ends its standing request ("device
// not found"): nothing holds the key any more, so nothing may hold the port or the interfaces it
// left behind either. Plugged in again, the keyboard is the host's: usbhid binds, no capture line
// and no hold limit or handoff line follow for it.
TEST_P(UsbVmReplugTest, AKeyboardWhoseRequestEndedWhileAwayGetsUsbhidWhenItComesBack) {
  if (GetParam() == Events::kUdev) {
    ASSERT_NO_FATAL_FAILURE(startUdevd());
  }
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  std::string serial = attribute("1-1", "serial");
  std::string key = keyOf(kQemuVendor, kHidProduct, serial);
  Json request = captureRequest("capture", kQemuVendor, kHidProduct, serial);
  ASSERT_EQ(ask(request), Json({{"ok", true}})) << daemonLog();
  ASSERT_NO_FATAL_FAILURE(unplugKeyboard());
  ASSERT_TRUE(waitForLog(key + " terminated; waiting for it to come back")) << daemonLog();
  EXPECT_EQ(list()["lost"], Json::array({key}));

  EXPECT_EQ(ask(request), Json({{"ok", false}, {"error", "device not found"}}));
  ASSERT_NO_FATAL_FAILURE(plugKeyboard());
  EXPECT_TRUE(waitForDriver("1-1:1.0", "usbhid")) << daemonLog();
  Json report = list();
  for (const char* view : {"captured", "lost", "held"}) {
    EXPECT_EQ(report[view], Json::array()) << view << ": " << report;
  }
  // Past the 10 s hold limit of the first capture: nothing of it is left to run out.
  vm_->output("sleep 11");
  std::string log = daemonLog();
  EXPECT_EQ(log.find("(re-capture)"), std::string::npos) << log;
  EXPECT_EQ(log.find("no handoff in 10 s"), std::string::npos) << log;
  EXPECT_EQ(log.find("handed off"), std::string::npos) << log;
  EXPECT_EQ(namedEntries(nodeOf("1-1")), "");
  EXPECT_EQ(list()["captured"], Json::array());
}

INSTANTIATE_TEST_SUITE_P(Events, UsbVmReplugTest, ::testing::Values(Events::kKernel, Events::kUdev),
                         [](const auto& info) {
                           return info.param == Events::kKernel ? "KernelUevents" : "Udevd";
                         });

}  // namespace
}  // namespace tavik::testing
