// The usbfs host against the umockdev device model, driven through the USB requests as the
// daemon drives it. Runs under umockdev-wrapper; every case skips without it.
#include "usb/host/usbfs/usbfs_host.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "usb/host/usbfs/node_access.h"
#include "usb/host/usbfs/testing/usbfs_model.h"
#include "usb/usb_test_support.h"

// The cases run the host against modelled devices and check it from three sides: the JSON replies,
// the captured log lines, and what the model says about each interface's driver and each port's
// claim. The fixture builds the model first, then the host, then the request handler on top of it.
// Requests run on one serial queue and block the test until they have a reply. What happens by
// itself, such as an unplug, a handoff or an owner's exit, is awaited by polling the log or the
// model, and where more work follows a log line, an empty block on the queue waits for it to
// finish.
extern char** environ;

namespace tavik::usb::host::usbfs {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// umockdev-wrapper works by preloading its library, so the variable that names the library shows
// whether the wrapper is in place. An unset variable counts as no.
bool underUmockdev() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::string(preload).find("umockdev") != std::string::npos;
}

// A process of the test's own (an engine, an owner), ended when the value goes.
class Child {
 public:
  // The script runs under sh, so a script that ends in "exec sleep 30" turns the shell itself into
  // the sleep. pid() then stays the id of the process that matters, and killing it leaves no child
  // of the shell behind.
  explicit Child(const std::string& script) {
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    // posix_spawn returns the error number and may leave the pid unspecified on failure, hence the
    // explicit -1 that stop() and the callers test for.
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
  }
  ~Child() { stop(); }
  int pid() const { return pid_; }
  void stop() {
    // kill() with 0 or -1 would signal the whole process group, or every process within reach. The
    // guard also makes the destructor harmless after an explicit stop().
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The process has been reaped, so its number may be given to another process and must not be
    // signalled again.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class UsbfsHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!underUmockdev()) GTEST_SKIP() << "needs umockdev-wrapper, which was not found";
    model_ = std::make_unique<UsbfsModel>();
    char pattern[] = "/tmp/tavik-usbfs-run-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    runDir_ = pattern;
  }
  void TearDown() override {
    queue_.sync([&] {
      usb_.reset();
      registry_ = CaptureRegistry();
    });
    host_.reset();
    model_.reset();
    if (!runDir_.empty()) std::filesystem::remove_all(runDir_);
  }
  void start(MonitorSource source = MonitorSource::kKernel) {
    host_ = makeUsbfsHost(source, systemClock(), runDir_);
    queue_.sync([&] { usb_ = std::make_unique<UsbRequests>(registry_, *host_, port_, timings_); });
  }
  Json call(const std::string& text, uint32_t requester = 0) {
    auto request = parseJson(text);
    EXPECT_TRUE(request) << text;
    Json reply;
    queue_.sync([&] { reply = usb_->handle(*request, requester); });
    return reply;
  }
  template <typename Pred>
  bool waitFor(Pred pred) {
    for (int n = 0; n < 500; ++n) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool logged(const std::string& begin) { return !log_.matching(begin).empty(); }
  // Unplugs the HID device captured by a standing request and waits until the capture has seen
  // it go.
  void unplugCaptured(const std::string& sysname) {
    model_->unplug(sysname);
    ASSERT_TRUE(
        waitFor([&] { return logged("1133:50475: terminated; waiting for it to come back"); }));
    queue_.sync([] {});
  }
  ObjectRef findDevice(uint16_t productId) {
    ObjectRef found;
    queue_.sync([&] {
      std::unique_ptr<Iterator> it;
      Json matching = serviceMatching(kDeviceClass);
      matching["idProduct"] = productId;
      host_->getMatchingServices(matching, &it);
      found = it->next();
    });
    return found;
  }

  LogCapture log_;
  std::string runDir_;
  std::unique_ptr<UsbfsModel> model_;
  std::unique_ptr<UsbHost> host_;
  // Plays the part of the service queue. The registry and the request handler are touched only in
  // blocks run here, and it is declared before port_, which is built from it.
  os::SerialQueue queue_{"test.usbfs-service"};
  CaptureRegistry registry_;
  NotificationPort port_{queue_};
  UsbTimings timings_;
  std::unique_ptr<UsbRequests> usb_;
};

TEST_F(UsbfsHostTest, DevicesShowTheirLocationSerialInterfacesAndDrivers) {
  model_->plug(hub("1-3"));
  model_->plug(hidDevice("1-3.1", "K1"));
  model_->plug(stillImageCamera("1-2", ModelResponder::kAnswer, 0));
  start();
  auto keyboard = findDevice(0xc52b);
  auto camera = findDevice(0x3218);
  ASSERT_TRUE(keyboard && camera);
  // The bus number is the top byte and each port of the chain takes one hex digit after it: 1-3.1
  // gives 01, 3, 1, and 1-2 gives 01, 2.
  EXPECT_EQ(host_->property(keyboard, "locationID"), Json(0x01310000));
  EXPECT_EQ(host_->property(keyboard, "USB Serial Number"), Json("K1"));
  EXPECT_EQ(host_->property(camera, "locationID"), Json(0x01200000));
  // Both start at zero, so if neither lookup filled in an id, the comparison below would fail
  // instead of passing unnoticed.
  uint64_t first = 0, second = 0;
  host_->registryEntryId(keyboard, &first);
  host_->registryEntryId(camera, &second);
  EXPECT_NE(first, second);

  // Two interfaces, each with its driver; nobody has the node open.
  int interfaces = 0, drivers = 0;
  auto children = host_->childIterator(keyboard, kServicePlane);
  ASSERT_TRUE(children);
  while (auto child = children->next()) {
    ASSERT_TRUE(host_->conformsTo(child, kInterfaceClass));
    // The count doubles as the expected number, so the interfaces must come in order, 0 and then
    // 1.
    EXPECT_EQ(host_->property(child, "bInterfaceNumber"), Json(interfaces++));
    auto attached = host_->childIterator(child, kServicePlane);
    while (auto driver = attached->next()) drivers += host_->conformsTo(driver, "usbhid");
  }
  EXPECT_EQ(interfaces, 2);
  EXPECT_EQ(drivers, 2);
}

TEST_F(UsbfsHostTest, CaptureHoldsTheInterfacesAndReleaseGivesThemBackToTheirDrivers) {
  model_->plug(hidDevice("1-2", "K1"));
  start();
  // The middle of a request, without braces, to be joined between the op and the serial. 50475 is
  // the decimal form of 0xc52b, the id that findDevice() takes below.
  const std::string ids = R"("vendorId": 1133, "productId": 50475)";
  EXPECT_EQ(call(R"({"op": "capture", )" + ids + R"(, "serial": "K2"})"),
            errorReply("device not found"));
  EXPECT_EQ(call(R"({"op": "capture", )" + ids + R"(, "serial": "K1"})"), Json({{"ok", true}}));
  EXPECT_THAT(log_.messages().back(), HasSubstr("1133:50475:K1 captured; in effect after"));
  EXPECT_THAT(log_.messages().back(), HasSubstr(", interfaces held"));
  EXPECT_EQ(model_->driver("1-2", 0), "usbfs");  // held by the daemon's interface handles
  EXPECT_EQ(model_->driver("1-2", 1), "usbfs");
  EXPECT_TRUE(model_->portClaimed("1-2"));

  // usbfs would let a second opener in; the host does not.
  auto device = findDevice(0xc52b);
  // Asks the host directly, past the request handler and its registry, so the refusal has to come
  // from the host itself.
  queue_.sync([&] {
    auto second = host_->openDevice(device, CaptureOption::kDeviceCapture, queue_, {});
    EXPECT_EQ(second.handle, nullptr);
    EXPECT_EQ(second.error, "exclusive access denied");
  });

  // A handoff ends the hold on the interfaces but keeps the port, and it is the port claim that
  // keeps usbhid from binding in the meantime.
  EXPECT_EQ(call(R"({"op": "handoff", )" + ids + R"(, "serial": "K1"})"), Json({{"ok", true}}));
  EXPECT_EQ(model_->driver("1-2", 0), "");  // free for the engine, no host driver
  EXPECT_TRUE(model_->portClaimed("1-2"));

  EXPECT_EQ(call(R"({"op": "release", )" + ids + R"(, "serial": "K1"})"), Json({{"ok", true}}));
  EXPECT_EQ(model_->driver("1-2", 0), "usbhid");
  EXPECT_EQ(model_->driver("1-2", 1), "usbhid");
  EXPECT_FALSE(model_->portClaimed("1-2"));
  // One connect for each of the two interfaces.
  EXPECT_EQ(model_->counters("1-2").connects, 2);
}

TEST_F(UsbfsHostTest, CaptureExactTakesTheDeviceAtItsLocationUntilTheOwnerExits) {
  model_->plug(hidDevice("1-2"));
  model_->plug(hub("1-3"));
  model_->plug(hidDevice("1-3.1"));
  start();
  Child owner("exec sleep 30");
  ASSERT_GT(owner.pid(), 0);
  const std::string request = R"({"op": "captureExact", "vendorId": 1133, "productId": 50475,
      "location": )" + std::to_string(0x01310000) +
                              R"(, "owner": "vm-1", "pid": )" + std::to_string(owner.pid()) + "}";
  EXPECT_EQ(call(request), Json({{"ok", true}}));
  EXPECT_EQ(model_->driver("1-3.1", 0), "usbfs");
  EXPECT_TRUE(model_->portClaimed("1-3.1"));
  EXPECT_EQ(model_->driver("1-2", 0), "usbhid");  // the twin on the other port is left alone
  EXPECT_FALSE(model_->portClaimed("1-2"));

  // The hub the twin is behind is refused, and the twin keeps its drivers.
  const std::string hubRequest =
      R"({"op": "captureExact", "vendorId": 1507, "productId": 1544, "location": )" +
      std::to_string(0x01300000) + R"(, "owner": "vm-1", "pid": )" + std::to_string(owner.pid()) +
      "}";
  EXPECT_EQ(call(hubRequest), errorReply("a hub cannot be captured"));
  EXPECT_EQ(model_->driver("1-3", 0), "hub");
  EXPECT_FALSE(model_->portClaimed("1-3"));

  owner.stop();
  ASSERT_TRUE(waitFor([&] { return logged("1133:50475:: owner "); }));
  queue_.sync([] {});  // the release that follows the line
  EXPECT_EQ(model_->driver("1-3.1", 0), "usbhid");
  EXPECT_EQ(model_->driver("1-3.1", 1), "usbhid");
  EXPECT_FALSE(model_->portClaimed("1-3.1"));
}

TEST_F(UsbfsHostTest, ASilentStillImageResponderIsDrainedAndAskedAgain) {
  model_->plug(stillImageCamera("1-2", ModelResponder::kSilentUntilDrained, 100000));
  start();
  EXPECT_EQ(call(R"({"op": "capture", "vendorId": 1193, "productId": 12824})"),
            Json({{"ok", true}}));
  auto silent = log_.matching("1193:12824:: still-image responder silent; drained 100000 bytes");
  ASSERT_THAT(silent, SizeIs(1));
  EXPECT_THAT(silent[0], HasSubstr("status now 0x2001"));
  EXPECT_THAT(log_.matching("1193:12824:: still-image interface 0: status 0x2001 after"),
              SizeIs(1));
  auto counters = model_->counters("1-2");
  // The status is asked twice, once into the silence and once after the drain.
  EXPECT_EQ(counters.bytesRead, 100000u);
  EXPECT_EQ(counters.bulkReads, 2);   // a full read, then the rest
  EXPECT_EQ(counters.clearHalts, 2);  // the two bulk endpoints, not the interrupt one
  EXPECT_EQ(counters.statusRequests, 2);
}

// The engine (QEMU's usb-host) opens the node; once it has, the hold ends so that its claims
// succeed; its reset when it lets go gives nothing back to the host drivers.
TEST_F(UsbfsHostTest, TheEngineGetsTheInterfacesAndItsResetLeavesTheCaptureStanding) {
  model_->plug(hidDevice("1-2"));
  start();
  // The delay lets the capture begin before the node is open. Descriptor 3 survives the last exec,
  // so the process keeps the node open under the pid that the request names.
  Child engine("sleep 0.3; exec 3<" + model_->realNodePath("1-2") + "; exec sleep 30");
  EXPECT_EQ(call(R"({"op": "capture", "vendorId": 1133, "productId": 50475, "pid": )" +
                 std::to_string(engine.pid()) + "}"),
            Json({{"ok", true}}));
  ASSERT_TRUE(waitFor([&] { return logged("1133:50475: handed off (2 interfaces)"); }));
  EXPECT_THAT(
      log_.matching("1133:50475:: pid "),
      ElementsAre("1133:50475:: pid " + std::to_string(engine.pid()) + " has the device open"));

  // What the engine does with its own descriptor: claim both interfaces, later reset and close.
  int fd = ::open("/dev/bus/usb/001/002", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The kernel refuses a claim while another descriptor holds the interface, so success shows that
  // the host has let go of both.
  for (unsigned i : {0u, 1u}) EXPECT_EQ(::ioctl(fd, USBDEVFS_CLAIMINTERFACE, &i), 0) << i;
  EXPECT_EQ(::ioctl(fd, USBDEVFS_RESET, nullptr), 0);
  ::close(fd);
  EXPECT_EQ(model_->driver("1-2", 0), "");
  EXPECT_EQ(model_->driver("1-2", 1), "");
  // The key is vendor, product and serial joined by colons. This device has no serial, so the key
  // ends in a colon.
  queue_.sync([&] { EXPECT_TRUE(registry_.capturedDevices.contains("1133:50475:")); });

  EXPECT_EQ(call(R"({"op": "release", "vendorId": 1133, "productId": 50475})"),
            Json({{"ok", true}}));
  EXPECT_EQ(model_->driver("1-2", 0), "usbhid");
}

// The requester's ACL entry on the node: while captured, on the new node after a replug, gone
// with the release; another user never has one.
TEST_F(UsbfsHostTest, TheRequesterHasReadAndWriteOnTheNodeWhileTheCaptureStands) {
  constexpr uid_t kAlice = 1000;
  model_->plug(hidDevice("1-2"));
  start();
  std::string node = model_->realNodePath("1-2");
  const std::string ids = R"("vendorId": 1133, "productId": 50475)";
  EXPECT_EQ(call(R"({"op": "capture", )" + ids + "}", kAlice), Json({{"ok", true}}));
  EXPECT_EQ(effectiveAccess(node, kAlice), "rw");
  EXPECT_THAT(namedUsers(node), ElementsAre(kAlice));
  std::ifstream record(runDir_ + "/node-acl");
  std::string line;
  std::getline(record, line);
  // What a start after a crash removes, while the node is still this device (port and ids).
  EXPECT_EQ(line, "/dev/bus/usb/001/002 189:1 1000 1-2,046d:c52b -");

  ASSERT_NO_FATAL_FAILURE(unplugCaptured("1-2"));
  model_->plug(hidDevice("1-2"));
  ASSERT_TRUE(waitFor([&] { return log_.matching("1133:50475: captured;").size() == 2; }));
  std::string replugged = model_->realNodePath("1-2");
  ASSERT_NE(replugged, node);
  EXPECT_THAT(namedUsers(replugged), ElementsAre(kAlice));

  EXPECT_EQ(call(R"({"op": "release", )" + ids + "}", kAlice), Json({{"ok", true}}));
  EXPECT_THAT(namedUsers(replugged), ::testing::IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(runDir_ + "/node-acl"));
}

// A host that goes while a capture stands (the daemon stops) takes its entries with it, and its
// record names the device for the next start.
TEST_F(UsbfsHostTest, AHostThatGoesRemovesTheEntriesItMade) {
  constexpr uid_t kAlice = 1000;
  model_->plug(hidDevice("1-2"));
  start();
  EXPECT_EQ(call(R"({"op": "capture", "vendorId": 1133, "productId": 50475})", kAlice),
            Json({{"ok", true}}));
  std::string node = model_->realNodePath("1-2");
  EXPECT_THAT(namedUsers(node), ElementsAre(kAlice));
  queue_.sync([&] { host_.reset(); });
  EXPECT_THAT(namedUsers(node), ::testing::IsEmpty());
  std::ifstream record(runDir_ + "/node-acl");
  std::string line;
  std::getline(record, line);
  EXPECT_EQ(line, "/dev/bus/usb/001/002 189:1 0 1-2,046d:c52b -");
}

// A start after a killed run acts on the record's lines only while the node is still the device
// they name: a line for a device that was never captured (another port or other ids, or a line
// that names none) binds no driver that someone had unbound. (The entries' lines go through the
// same check; umockdev does not carry ACL calls by path over to its nodes, so they are not seen
// here.)
TEST_F(UsbfsHostTest, TheRecordOfAKilledRunIsActedOnOnlyForTheDeviceItNames) {
  struct Case {
    const char* device;  // as the record names it
    bool actedOn;
  } cases[] = {
      {"1-2,046d:c52b", true},
      {"1-3,046d:c52b", false},  // another port
      {"1-2,046d:0001", false},  // other ids
      {"", false},               // a line of the earlier format, naming no device
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    auto unbound = hidDevice("1-2");
    for (auto& i : unbound.interfaces) i.hostDriver.clear();  // an administrator unbound them
    std::string node = model_->plug(unbound);
    struct stat st {};
    ASSERT_EQ(::stat(node.c_str(), &st), 0) << node;
    std::string named = *c.device ? std::string(" ") + c.device + " -" : "";
    std::filesystem::create_directories(runDir_);
    std::ofstream(runDir_ + "/node-acl")
        << node << " " << major(st.st_rdev) << ":" << minor(st.st_rdev) << " 0" << named << "\n";
    ::chmod((runDir_ + "/node-acl").c_str(), 0644);
    log_.forget();
    start();
    queue_.sync([&] { host_->endTakeBack(); });
    EXPECT_EQ(model_->counters("1-2").connects > 0, c.actedOn);
    EXPECT_EQ(logged("usb: " + node + " given back to the host's drivers"), c.actedOn);
    EXPECT_EQ(logged("usb: " + node + " is not the device the record"), !c.actedOn);
    queue_.sync([&] {
      usb_.reset();
      registry_ = CaptureRegistry();
    });
    host_.reset();
    model_->unplug("1-2");
  }
}

// Finding who has the node open looks at the engine alone: processes of other users with many
// descriptors change nothing, however many they hold.
TEST_F(UsbfsHostTest, OtherUsersProcessesWithManyDescriptorsDoNotHoldUpCaptureOrHandoff) {
  std::vector<std::unique_ptr<DescriptorHog>> hogs;
  for (int n = 0; n < 8; ++n) {
    hogs.push_back(std::make_unique<DescriptorHog>(19000));
    ASSERT_GT(hogs.back()->pid(), 0);
  }
  model_->plug(hidDevice("1-2"));
  start();
  Child engine("sleep 0.3; exec 3<" + model_->realNodePath("1-2") + "; exec sleep 30");
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(call(R"({"op": "capture", "vendorId": 1133, "productId": 50475, "pid": )" +
                 std::to_string(engine.pid()) + "}"),
            Json({{"ok", true}}));
  auto captured = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return logged("1133:50475: handed off (2 interfaces)"); }));
  auto handedOff = std::chrono::steady_clock::now();
  EXPECT_THAT(log_.matching("1133:50475:: pid "), SizeIs(1));
  EXPECT_TRUE(logged("1133:50475:: pid " + std::to_string(engine.pid()) + " has the device open"));
  // A user client of the engine only: the hogs are nobody's clients of the device.
  auto device = findDevice(0xc52b);
  queue_.sync([&] {
    EXPECT_TRUE(host_->userClientOf(device, engine.pid()));
    EXPECT_FALSE(host_->userClientOf(device, hogs[0]->pid()));
  });
  std::printf(
      "8 processes of another user with 19,000 descriptors each: capture %.1f ms, "
      "handed off %.1f ms after the request (the engine opens at 300 ms)\n",
      std::chrono::duration<double, std::milli>(captured - began).count(),
      std::chrono::duration<double, std::milli>(handedOff - began).count());
}

class UsbfsReplugTest : public UsbfsHostTest,
                        public ::testing::WithParamInterface<MonitorSource> {};

TEST_P(UsbfsReplugTest, AStandingCaptureTakesTheDeviceAgainWhenItComesBack) {
  model_->plug(hidDevice("1-2"));
  start(GetParam());
  EXPECT_EQ(call(R"({"op": "capture", "vendorId": 1133, "productId": 50475, "pid": 0})"),
            Json({{"ok", true}}));
  EXPECT_EQ(call(R"({"op": "handoff", "vendorId": 1133, "productId": 50475})"),
            Json({{"ok", true}}));

  ASSERT_NO_FATAL_FAILURE(unplugCaptured("1-2"));
  EXPECT_TRUE(model_->portClaimed("1-2"));  // kept while the request stands
  model_->plug(hidDevice("1-2"));           // the same port, a new device number
  // The log still holds the line of the first capture, so the new one is the second match and is
  // told apart by its ending.
  ASSERT_TRUE(waitFor([&] {
    auto captured = log_.matching("1133:50475: captured; in effect after");
    return captured.size() == 2 && captured[1].ends_with(" (re-capture)");
  })) << "no re-capture";
  // The interfaces end up free, not held by "usbfs": the handoff made before the unplug still
  // counts after the re-capture.
  EXPECT_EQ(model_->driver("1-2", 0), "");
  EXPECT_EQ(model_->driver("1-2", 1), "");
  EXPECT_EQ(model_->counters("1-2").hostDriverBinds, 0);  // not even for a moment
  EXPECT_TRUE(model_->portClaimed("1-2"));
}

// The kernel binds its generic driver to a replugged device a moment after the add event; a
// configuration set before that is undone by the probe. The re-capture waits for the bind, so it
// never meets that (and never waits out a settle limit for it).
TEST_F(UsbfsHostTest, AReplugIsCapturedAgainOnceTheKernelHasBoundIt) {
  model_->plug(hidDevice("1-2"));
  start();
  EXPECT_EQ(call(R"({"op": "capture", "vendorId": 1133, "productId": 50475})"),
            Json({{"ok", true}}));
  ASSERT_NO_FATAL_FAILURE(unplugCaptured("1-2"));
  auto late = hidDevice("1-2");
  late.genericBindAfter = 100ms;
  model_->plug(late);
  ASSERT_TRUE(waitFor([&] { return log_.matching("1133:50475: captured;").size() == 2; }));
  EXPECT_THAT(log_.matching("1133:50475:: drivers or clients remained"), ::testing::IsEmpty());
  EXPECT_THAT(log_.matching("1133:50475: captured;")[1], HasSubstr(" (re-capture)"));
  std::this_thread::sleep_for(200ms);  // the bind has come by now, whenever the capture acted
  EXPECT_TRUE(model_->configured("1-2"));
  EXPECT_EQ(model_->driver("1-2", 0), "");  // free for the engine, no host driver
  EXPECT_EQ(model_->counters("1-2").hostDriverBinds, 0);
}

TEST_F(UsbfsHostTest, ReleasingADeviceThatIsAwayGivesItsPortBack) {
  model_->plug(hidDevice("1-2"));
  start();
  EXPECT_EQ(call(R"({"op": "capture", "vendorId": 1133, "productId": 50475})"),
            Json({{"ok", true}}));
  ASSERT_NO_FATAL_FAILURE(unplugCaptured("1-2"));
  EXPECT_EQ(call(R"({"op": "release", "vendorId": 1133, "productId": 50475})"),
            Json({{"ok", true}}));
  // Polled, because the port may be given back after the reply to the release.
  ASSERT_TRUE(waitFor([&] { return !model_->portClaimed("1-2"); }));
  model_->plug(hidDevice("1-2"));
  EXPECT_EQ(model_->driver("1-2", 0), "usbhid");
}

TEST_F(UsbfsHostTest, ADeviceNobodyWantsOnAKeptPortGetsItsDrivers) {
  model_->plug(hidDevice("1-2"));
  start();
  EXPECT_EQ(call(R"({"op": "capture", "vendorId": 1133, "productId": 50475})"),
            Json({{"ok", true}}));
  ASSERT_NO_FATAL_FAILURE(unplugCaptured("1-2"));
  auto other = hidDevice("1-2");
  // The standing request asks for 50475, and 0x1234 is 4660, so it does not match the newcomer
  // although the port is the same.
  other.productId = 0x1234;
  model_->plug(other);  // comes up unconfigured on the kept port
  ASSERT_TRUE(waitFor([&] { return model_->driver("1-2", 0) == "usbhid"; }));
  EXPECT_EQ(model_->driver("1-2", 1), "usbhid");
  EXPECT_FALSE(model_->portClaimed("1-2"));
  queue_.sync([&] { EXPECT_THAT(registry_.capturedDevices, ::testing::IsEmpty()); });
}

// A request without a serial whose device went away is filled by an identical device on another
// port: the port kept for the first one is kept for nothing now, so when that one comes back
// there, nobody taking it, it gets its host drivers.
TEST_F(UsbfsHostTest, APortKeptForAKeyThatAnotherDeviceFilledGivesItsDeviceItsDrivers) {
  model_->plug(hidDevice("1-2"));
  start();
  EXPECT_EQ(call(R"({"op": "capture", "vendorId": 1133, "productId": 50475})"),
            Json({{"ok", true}}));
  ASSERT_NO_FATAL_FAILURE(unplugCaptured("1-2"));
  model_->plug(hidDevice("1-3"));
  ASSERT_TRUE(waitFor([&] { return log_.matching("1133:50475: captured;").size() == 2; }));
  model_->plug(hidDevice("1-2"));  // back on its kept port, unconfigured
  EXPECT_TRUE(waitFor([&] { return model_->driver("1-2", 0) == "usbhid"; }));
  EXPECT_FALSE(model_->portClaimed("1-2"));
  EXPECT_EQ(model_->driver("1-3", 0), "");  // the capture of the key stands
  EXPECT_TRUE(model_->portClaimed("1-3"));
}

INSTANTIATE_TEST_SUITE_P(Monitors, UsbfsReplugTest,
                         ::testing::Values(MonitorSource::kKernel, MonitorSource::kUdev),
                         [](const auto& info) {
                           // These become part of the test names, where gtest accepts only
                           // letters, digits and underscores.
                           return info.param == MonitorSource::kKernel ? "KernelEvents"
                                                                       : "UdevEvents";
                         });

TEST_F(UsbfsHostTest, DescriptorsComeBackToTheirBaselineAfter200Cycles) {
  model_->plug(stillImageCamera("1-2", ModelResponder::kAnswer, 0));
  start();
  // Unlike the fragment in the capture case, this one carries the closing brace, so only the op
  // goes in front.
  const std::string ids = R"("vendorId": 1193, "productId": 12824})";
  auto cycle = [&] {
    EXPECT_EQ(call(R"({"op": "capture", )" + ids), Json({{"ok", true}}));
    EXPECT_EQ(call(R"({"op": "release", )" + ids), Json({{"ok", true}}));
  };
  cycle();  // anything made once, on first use, is made now
  int baseline = settledDescriptorCount();
  for (int n = 0; n < 200; ++n) cycle();
  // A single descriptor left open per cycle would show here as 200 above the baseline.
  EXPECT_EQ(settledDescriptorCount(), baseline);
}

}  // namespace
}  // namespace tavik::usb::host::usbfs
