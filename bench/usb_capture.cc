// USB capture figures, in-process against the simulated host on the real clock:
//  1. capture latency of a device that settles at once (two interfaces, no still-image one):
//     request to reply, and the elapsed time the captured log line reports;
//  2. the cost of the status report "list" with 1, 100 and 10,000 captured devices;
//  3. the service queue's busy fraction while 1, 10 and 100 devices are under a handoff watch.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/request_handler.h"
#include "usb/host/simulated_host.h"
#include "usb/release.h"
#include "usb/usb_requests.h"
#include "vmnet/session_registry.h"

namespace {

using namespace std::chrono_literals;
using namespace tavik;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Sorts its own copy, so the caller's samples keep their order. The index is p times the count,
// cut to the last element: with 300 samples p = 0.5 reads index 150, and p = 1.0 gives 300, cut to
// 299, the maximum. The vector must not be empty, since size() - 1 would wrap round.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Standard error goes to a file while alive, for the log lines' figures.
class StderrToFile {
 public:
  // The original descriptor is duplicated before dup2 replaces it; this relies on the members
  // being initialised in their declared order.
  StderrToFile() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    dup2(fileno(file_), STDERR_FILENO);
  }
  // Standard error is put back first, so that descriptor 2 no longer refers to the temporary file
  // when that is closed.
  ~StderrToFile() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::fclose(file_);
  }
  // Descriptor 2 and file_ share one file offset after dup2. pread keeps its own offset, so
  // reading here does not move the place where the next log line is written.
  std::string text() const {
    std::string t;
    char b[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(fileno(file_), b, sizeof b, off)) > 0) {
      t.append(b, static_cast<size_t>(n));
      off += n;
    }
    return t;
  }

 private:
  std::FILE* file_;
  int saved_;
};

void captureLatency() {
  constexpr int kRounds = 300;
  os::SerialQueue queue("bench.usb-service");
  usb::host::SimulatedUsbHost sim;
  usb::CaptureRegistry registry;
  usb::host::NotificationPort port(queue);
  std::unique_ptr<usb::UsbRequests> usb;
  // The request handler is built, used and destroyed on the queue, so its work stays in step with
  // whatever else runs there.
  queue.sync([&] { usb = std::make_unique<usb::UsbRequests>(registry, sim, port); });
  auto device = parseJson(
      R"({"vendorId": 1452, "productId": 4776, "interfaces": [{"class": 3}, {"class": 255}]})");
  sim.attach(*device);
  auto capture = *parseJson(R"({"op": "capture", "vendorId": 1452, "productId": 4776})");
  auto release = *parseJson(R"({"op": "release", "vendorId": 1452, "productId": 4776})");

  std::vector<double> replies;
  std::string log;
  {
    StderrToFile quiet;
    for (int i = 0; i < kRounds; ++i) {
      // The span includes the hop onto the queue and back, as a caller would see it.
      auto start = Clock::now();
      Json reply;
      queue.sync([&] { reply = usb->handle(capture); });
      replies.push_back(micros(Clock::now() - start));
      if (reply != Json{{"ok", true}}) std::abort();
      // Outside the timed span: it undoes the capture, so that the next round starts from a free
      // device.
      queue.sync([&] { usb->handle(release); });
    }
    // Must be read inside this block, because the destructor of quiet closes the file.
    log = quiet.text();
  }
  std::vector<double> logged;
  // Takes the number after each "after " as seconds and turns it into milliseconds: "after 0.01"
  // gives 10. With two decimals the log can't show steps finer than 10 ms.
  for (size_t at = 0; (at = log.find("after ", at)) != std::string::npos; at += 6) {
    logged.push_back(std::atof(log.c_str() + at + 6) * 1000.0);
  }
  std::printf("capture latency, device settling at once, %d rounds:\n", kRounds);
  std::printf("  request to reply: median %.0f us, p99 %.0f us, max %.0f us (target < 5000 us)\n",
              percentile(replies, 0.5), percentile(replies, 0.99), percentile(replies, 1.0));
  if (!logged.empty()) {
    std::printf("  captured log line: max %.2f ms reported (two decimals of a second)\n",
                percentile(logged, 1.0));
  }
  queue.sync([&] {
    usb.reset();
    registry = usb::CaptureRegistry();
  });
}

// Reports the same uid that listCost passes to handle(), so the requests come from the console
// user.
struct NoConsole : os::ConsoleUser {
  uint32_t consoleUid() override { return 501; }
};

void listCost() {
  std::printf("status report \"list\" (built and serialised), by captured devices:\n");
  os::SerialQueue queue("bench.list");
  for (int devices : {1, 100, 10000}) {
    usb::CaptureRegistry registry;
    vmnet::SessionRegistry sessions(queue);
    NoConsole console;
    RequestHandler handler(ServiceIdentity{}, console, registry, sessions, {}, {});
    // Fills the registry directly, without a host, under one key per device in all three maps,
    // such as "1452:7:SERIAL7".
    for (int i = 0; i < devices; ++i) {
      std::string key = "1452:" + std::to_string(i) + ":SERIAL" + std::to_string(i);
      registry.capturedDevices[key] = nullptr;
      registry.standingCaptureRequests[key] = {1452, i, "SERIAL" + std::to_string(i), 0};
      registry.heldInterfaces[key] = {};
    }
    // Keeps the total near 200,000 device entries per size: 200,000 rounds for 1 device, 2,000 for
    // 100 and 20 for 10,000.
    int rounds = std::max(20, 200000 / devices);
    size_t bytes = 0;
    auto start = Clock::now();
    // All rounds run in one sync, so the queue hop is paid once and hardly shows in the figure per
    // list. Calling text() brings the serialising into the time.
    queue.sync([&] {
      Json request = {{"v", 1}, {"op", "list"}};
      for (int r = 0; r < rounds; ++r) bytes = handler.handle(request, 501).text().size();
    });
    double each = micros(Clock::now() - start) / rounds;
    std::printf("  %6d devices: %10.1f us per list, %.3f us per device, %zu bytes\n", devices, each,
                each / devices, bytes);
  }
}

// User plus system time of all threads in the process, not of the queue alone.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The run with 0 devices gives the idle baseline against which the others are read.
void handoffWatchLoad() {
  std::printf(
      "handoff watch: service queue busy fraction (CPU time of the process / wall time,\n"
      "  nothing else running), devices with 3 interfaces and 2 other user clients:\n");
  for (int devices : {0, 1, 10, 100}) {
    os::SerialQueue queue("bench.watch");
    usb::host::SimulatedUsbHost sim;
    usb::CaptureRegistry registry;
    usb::host::NotificationPort port(queue);
    usb::UsbTimings timings;
    // Puts the tick limit out of reach, so that no watch runs out of ticks while it is being
    // measured.
    timings.handoffTicks = INT_MAX;
    std::unique_ptr<usb::UsbRequests> usb;
    queue.sync([&] { usb = std::make_unique<usb::UsbRequests>(registry, sim, port, timings); });
    for (int i = 0; i < devices; ++i) {
      sim.attach(*parseJson(R"({"vendorId": 7, "productId": )" + std::to_string(i) +
                            R"(, "interfaces": [{}, {}, {}], "userClients": [{"pid": 900},
                                {"pid": 901}]})"));
    }
    queue.sync([&] {
      std::unique_ptr<usb::host::Iterator> it;
      sim.getMatchingServices(usb::host::serviceMatching(usb::host::kDeviceClass), &it);
      int n = 0;
      while (auto device = it->next()) {
        // Numbered in the iterator's order, which need not match the product ids; the keys only
        // have to differ.
        std::string key = "7:" + std::to_string(n++) + ":";
        registry.heldInterfaces[key] = {};
        usb::startHandoffWatch(usb->context(), key, device, 4242);
      }
    });
    // Leaves the cost of starting the watches out of the measured window.
    std::this_thread::sleep_for(200ms);
    double cpu0 = cpuSeconds();
    auto wall0 = Clock::now();
    std::this_thread::sleep_for(2s);
    // 0.02 s of CPU time over the 2 s window prints as 1 %. Work on several threads at once adds
    // up.
    double busy =
        (cpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - wall0).count();
    std::printf("  %4d devices: %6.2f %% busy\n", devices, busy * 100);
    // Done on the queue so that the teardown can't overlap other work running there, and before
    // the next device count builds its own set.
    queue.sync([&] {
      usb.reset();
      registry = usb::CaptureRegistry();
    });
  }
}

}  // namespace

// The parts run one after another: the last one counts the whole process's CPU time, so work left
// over from another would be charged to it.
int main() {
  captureLatency();
  listCost();
  handoffWatchLoad();
  return 0;
}
