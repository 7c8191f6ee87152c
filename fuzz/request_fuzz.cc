// The daemon's request path, one line to one reply: each line of the input is the request of one
// connection, read, parsed and answered as the client channel does, by the real request handler,
// with the USB requests on the simulated host (on a manual clock, so that waits take no time) and
// the vmnet requests on the fake vmnet. Every input starts from a daemon with nothing captured and
// no sessions, and three devices attached, and runs on a thread with the platform's 512 KiB stack.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/client_channel.h"
#include "core/reply_writer.h"
#include "core/request_handler.h"
#include "usb/capture_registry.h"
#include "usb/host/sim_control.h"
#include "usb/usb_requests.h"
#include "vmnet/platform/fake_vmnet.h"
#include "vmnet/session_registry.h"
#include "vmnet/vmnet_router.h"
#include "vmnet/vmnet_sessions.h"

namespace tavik::fuzz {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kConsoleUid = 501;

constexpr const char* kDevices = R"([
  {"name": "keyboard", "vendorId": 1452, "productId": 591, "serial": "KB1",
   "location": 336592896,
   "interfaces": [{"class": 3, "endpoints": [{"address": 129, "type": "interrupt"}]}]},
  {"name": "camera", "vendorId": 1200, "productId": 1029, "serial": "CAM42",
   "location": 337641472, "detach": [0.05],
   "interfaces": [{"class": 6, "subclass": 1, "protocol": 1, "responder": {"mode": "answer"},
                   "endpoints": [{"address": 129, "data": 1000}, {"address": 2},
                                 {"address": 131, "type": "interrupt"}]}]},
  {"vendorId": 1, "productId": 2, "location": 17825792, "detach": "never", "interfaces": [{}]}
])";

class FixedConsoleUser : public os::ConsoleUser {
 public:
  uint32_t consoleUid() override { return kConsoleUid; }
};

// What lasts for the whole run: the service queue.
struct Process {
  Process() { ::signal(SIGPIPE, SIG_IGN); }  // as the daemon does at start
  os::SerialQueue serviceQueue{"fuzz.service"};
  FixedConsoleUser console;
};

// The session sockets' directory for one input, removed with everything in it when the input is
// done: libFuzzer ends its runs without running the destructors of static objects.
class TempDirectory {
 public:
  TempDirectory() {
    char name[] = "/tmp/tavik-fuzz-XXXXXX";
    if (::mkdtemp(name)) path_ = name;
  }
  ~TempDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  std::string operator/(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Process& process() {
  static Process p;
  return p;
}

class RequestPath {
 public:
  explicit RequestPath(Process& p) : p_(p), sessionRegistry_(p.serviceQueue) {
    usb::host::attachDevices(host_, kDevices);
    usb::UsbTimings timings;
    timings.settlePoll = 100ms;  // fewer rounds of a settle wait that never ends
    timings.holdLimit = 50ms;
    timings.handoffInterval = 1ms;
    timings.handoffTicks = 5;
    p_.serviceQueue.sync([&] {
      usb_ = std::make_unique<usb::UsbRequests>(captures_, host_, port_, timings, clock_);
    });
    vmnet_.keepWritten(false);
    hosts_.set(std::vector<vmnet::platform::HostInterfaceInfo>{{"br0", "Bridge", "Bridge"}});
    vmnet::SessionConfig config;
    config.socketDirectory = directory_ / "sockets";
    config.startWait = 100ms;
    config.stopWait = 100ms;
    config.engineWait = 1s;
    config.enginePoll = 1ms;
    sessions_ = std::make_unique<vmnet::VmnetSessions>(sessionRegistry_, vmnet_, hosts_, config);
    router_ = std::make_unique<vmnet::VmnetRouter>(*sessions_);
    handler_ = std::make_unique<RequestHandler>(
        ServiceIdentity{"", InstallMode::kLegacy}, p_.console, captures_, sessionRegistry_,
        [this](const Json& request, uint32_t uid) { return usb_->handle(request, uid); },
        [this](const Json& request, uint32_t uid) { return router_->handle(request, uid); });
  }

  ~RequestPath() {
    p_.serviceQueue.sync([&] {
      while (sessionRegistry_.size() > 0) {
        auto list = sessionRegistry_.sessionList();
        sessions_->teardown(sessionRegistry_.find(list[0]["id"].get<std::string>()), "input over");
      }
    });
    while (sessions_->engineThreads() > 0) std::this_thread::sleep_for(1ms);
    // Handles, timers and sources go on the queue they belong to.
    p_.serviceQueue.sync([&] {
      handler_.reset();
      usb_.reset();
      captures_ = usb::CaptureRegistry();
    });
  }

  // As the client channel serves a connection once its line is read: a line that is not a JSON
  // object is "bad json", any other goes to the request handler on the service queue.
  std::string reply(std::string_view line) {
    Reply reply;
    auto parsed = parseJson(line);
    if (parsed && parsed->is_object()) {
      p_.serviceQueue.sync([&] { reply = handler_->handle(*parsed, kConsoleUid); });
    } else {
      reply = errorReply("bad json");
    }
    return std::move(reply).text() + "\n";
  }

 private:
  Process& p_;
  TempDirectory directory_;
  usb::host::ManualClock clock_;
  usb::host::SimulatedUsbHost host_{clock_};
  usb::host::NotificationPort port_{p_.serviceQueue};
  usb::CaptureRegistry captures_;
  std::unique_ptr<usb::UsbRequests> usb_;
  vmnet::SessionRegistry sessionRegistry_;
  vmnet::platform::FakeVmnet vmnet_;
  vmnet::platform::FakeHostInterfaces hosts_;
  std::unique_ptr<vmnet::VmnetSessions> sessions_;
  std::unique_ptr<vmnet::VmnetRouter> router_;
  std::unique_ptr<RequestHandler> handler_;
};

}  // namespace
}  // namespace tavik::fuzz

namespace tavik::fuzz {
namespace {

// The stack the platform gives a thread that is not the main one; the client channel's thread and
// the service queue's have no more there, so the request path must run within it.
constexpr size_t kSecondaryThreadStack = 512 * 1024;

void serve(std::string_view input) {
  RequestPath path(process());
  for (;;) {
    size_t end = input.find('\n');
    // The channel reads up to the line feed, the end of the stream or 65,536 bytes.
    path.reply(input.substr(0, std::min(end, kMaxRequestBytes)));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
    if (input.empty()) break;  // the last line had its line feed
  }
}

// Runs the input's requests on a thread with the platform's secondary stack.
void serveOnSecondaryStack(std::string_view input) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kSecondaryThreadStack);
  pthread_t thread;
  auto run = [](void* text) -> void* {
    serve(*static_cast<std::string_view*>(text));
    return nullptr;
  };
  if (pthread_create(&thread, &attributes, run, &input) == 0) {
    pthread_join(thread, nullptr);
  } else {
    serve(input);
  }
  pthread_attr_destroy(&attributes);
}

}  // namespace
}  // namespace tavik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavik::fuzz::serveOnSecondaryStack(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
