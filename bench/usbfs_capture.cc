// USB capture on the usbfs host, on the umockdev model of usbfs, next to the simulated host and
// the bare usbfs calls that a capture and a release come down to (the floor on this model):
//  1. capture latency (request to reply) and the cost of a release, two-interface HID device;
//  2. open descriptors before and after 200 capture/release cycles;
//  3. re-capture after a replug: from the add event to the device captured again;
//  4. overload: 8 clients capturing and releasing at once, more than the service queue serves;
//  5. 50 processes of another user with 19,000 descriptors each: one look for the engine next to
//     one walk of every process's descriptors (what finding every user of a node costs), the
//     capture with its handoff watch, and a request's time on the service queue meanwhile.
// Runs itself under umockdev-wrapper.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "usb/host/simulated_host.h"
#include "usb/host/usbfs/node_users.h"
#include "usb/host/usbfs/testing/usbfs_model.h"
#include "usb/host/usbfs/usbfs_host.h"
#include "usb/host/usbfs/usbfs_io.h"
#include "usb/usb_requests.h"

namespace {

using namespace std::chrono_literals;
using namespace tavik;
using namespace tavik::usb::host::usbfs;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 300;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Standard error goes nowhere while alive: the capture log lines are not the figures.
class Quiet {
 public:
  Quiet() : saved_(::dup(STDERR_FILENO)) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~Quiet() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// The USB requests on a host, on a service queue of their own.
struct Service {
  explicit Service(usb::host::UsbHost& host) {
    queue.sync([&] { usb = std::make_unique<usb::UsbRequests>(registry, host, port); });
  }
  ~Service() {
    queue.sync([&] {
      usb.reset();
      registry = usb::CaptureRegistry();
    });
  }
  Json call(const Json& request) {
    Json reply;
    queue.sync([&] { reply = usb->handle(request); });
    return reply;
  }
  os::SerialQueue queue{"bench.usb-service"};
  usb::CaptureRegistry registry;
  usb::host::NotificationPort port{queue};
  std::unique_ptr<usb::UsbRequests> usb;
};

struct Figures {
  std::vector<double> capture, release;
};

Figures cycles(Service& service, const Json& capture, const Json& release, int rounds) {
  Figures f;
  std::optional<Quiet> quiet;
  if (!std::getenv("BENCH_LOUD")) quiet.emplace();
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    Json reply = service.call(capture);
    f.capture.push_back(micros(Clock::now() - start));
    if (reply != Json{{"ok", true}}) {
      std::fprintf(stdout, "capture failed: %s\n", reply.dump().c_str());
      std::exit(1);
    }
    start = Clock::now();
    service.call(release);
    f.release.push_back(micros(Clock::now() - start));
  }
  return f;
}

// What a capture (with the interface hold) and a release ask of usbfs, made directly.
Figures rawCalls(const std::string& node, const std::string& hubNode, int rounds) {
  Figures f;
  std::vector<uint8_t> descriptors(65536);
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    int error = 0;
    auto fd = openPath(node, O_RDWR, &error);
    auto hub = openPath(hubNode, O_RDWR, &error);
    claimPort(hub.get(), 2);
    for (unsigned n : {0u, 1u}) {
      disconnectClaim(fd.get(), n);
      releaseInterface(fd.get(), n);
    }
    for (unsigned n : {0u, 1u}) {
      claimInterface(fd.get(), n);
      readAt(fd.get(), descriptors, 0);
    }
    f.capture.push_back(micros(Clock::now() - start));
    start = Clock::now();
    for (unsigned n : {0u, 1u}) releaseInterface(fd.get(), n);
    releasePort(hub.get(), 2);
    hub.reset();
    for (unsigned n : {0u, 1u}) connectInterface(fd.get(), n);
    fd.reset();
    f.release.push_back(micros(Clock::now() - start));
  }
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf(
      "  %-34s capture median %7.0f us, p99 %7.0f us; release median %6.0f us, p99 %6.0f us\n",
      name, percentile(f.capture, 0.5), percentile(f.capture, 0.99), percentile(f.release, 0.5),
      percentile(f.release, 0.99));
}

void latency() {
  auto capture = *parseJson(R"({"op": "capture", "vendorId": 1133, "productId": 50475})");
  auto release = *parseJson(R"({"op": "release", "vendorId": 1133, "productId": 50475})");
  std::printf("capture and release, two-interface HID device, %d rounds:\n", kRounds);

  UsbfsModel model;
  model.plug(hidDevice("1-2"));
  Figures raw = rawCalls("/dev/bus/usb/001/002", "/dev/bus/usb/001/001", kRounds);
  print("bare usbfs calls (the floor)", raw);
  {
    auto host = makeUsbfsHost(MonitorSource::kKernel, usb::host::systemClock(), "");
    Service service(*host);
    print("usbfs host on the umockdev model", cycles(service, capture, release, kRounds));

    std::printf("descriptors, 200 capture/release cycles on the usbfs host:\n");
    cycles(service, capture, release, 1);
    int before = settledDescriptorCount();
    cycles(service, capture, release, 200);
    int after = settledDescriptorCount();
    std::printf("  %d open before, %d after (%s)\n", before, after,
                before == after ? "back to the baseline" : "NOT back to the baseline");
  }
  {
    usb::host::SimulatedUsbHost sim;
    sim.attach(*parseJson(R"({"vendorId": 1133, "productId": 50475,
                              "interfaces": [{"class": 3}, {"class": 3}]})"));
    Service service(sim);
    print("simulated host", cycles(service, capture, release, kRounds));
  }
}

// From the add event to the device captured again, for a standing capture request.
void recaptureLatency() {
  constexpr int kReplugs = 50;
  UsbfsModel model;
  model.plug(hidDevice("1-2"));
  auto host = makeUsbfsHost(MonitorSource::kKernel, usb::host::systemClock(), "");
  Service service(*host);
  std::optional<Quiet> quiet;
  if (!std::getenv("BENCH_LOUD")) quiet.emplace();
  auto captured = [&] {
    bool yes = false;
    service.queue.sync([&] { yes = service.registry.capturedDevices.contains("1133:50475:"); });
    return yes;
  };
  service.call(*parseJson(R"({"op": "capture", "vendorId": 1133, "productId": 50475})"));
  std::vector<double> latencies;
  for (int i = 0; i < kReplugs; ++i) {
    model.unplug("1-2");
    while (captured()) std::this_thread::sleep_for(100us);
    auto start = Clock::now();
    model.plug(hidDevice("1-2"));
    while (!captured() && Clock::now() - start < 5s) std::this_thread::sleep_for(20us);
    latencies.push_back(micros(Clock::now() - start));
  }
  quiet.reset();
  long slow = std::count_if(latencies.begin(), latencies.end(), [](double us) { return us > 1e6; });
  std::printf(
      "re-capture after a replug, kernel events, %d replugs:\n"
      "  add event to captured: median %.0f us, p90 %.0f us; %ld took over 1 s (umockdev now and\n"
      "  then leaves the first open of a new node unanswered; the capture opens it again after\n"
      "  the 3 s settle limit)\n",
      kReplugs, percentile(latencies, 0.5), percentile(latencies, 0.9), slow);
}

// More requests than the service queue can serve: 8 clients at once, each capturing and
// releasing a device of its own as fast as it can.
void contention() {
  constexpr int kClients = 8;
  constexpr int kRoundsEach = 50;
  UsbfsModel model;
  for (int p = 1; p <= kClients; ++p) {
    auto d = hidDevice("1-" + std::to_string(p));
    d.productId = static_cast<uint16_t>(0x1000 + p);
    model.plug(d);
  }
  auto host = makeUsbfsHost(MonitorSource::kKernel, usb::host::systemClock(), "");
  Service service(*host);
  std::optional<Quiet> quiet;
  if (!std::getenv("BENCH_LOUD")) quiet.emplace();
  std::vector<std::vector<double>> each(kClients);
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Json capture = {{"op", "capture"}, {"vendorId", 1133}, {"productId", 0x1001 + c}};
      Json release = capture;
      release["op"] = "release";
      for (int r = 0; r < kRoundsEach; ++r) {
        auto t = Clock::now();
        service.call(capture);
        each[c].push_back(micros(Clock::now() - t));
        service.call(release);
      }
    });
  }
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& v : each) all.insert(all.end(), v.begin(), v.end());
  quiet.reset();
  std::printf(
      "overload: %d clients capturing and releasing at once, %d cycles each:\n"
      "  %.0f cycles/s; capture request to reply median %.0f us, p99 %.0f us\n",
      kClients, kRoundsEach, kClients * kRoundsEach / seconds, percentile(all, 0.5),
      percentile(all, 0.99));
}

// The reference: every process's descriptors looked at once, the walk that finds every user of
// a node. Returns how many descriptors it saw.
long walkEveryDescriptor() {
  long seen = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (auto* p = ::readdir(proc.get())) {
    if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + p->d_name + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(dir.c_str()), ::closedir);
    if (!fds) continue;
    while (auto* fd = ::readdir(fds.get())) {
      struct stat st {};
      if (fd->d_name[0] != '.' && ::fstatat(::dirfd(fds.get()), fd->d_name, &st, 0) == 0) ++seen;
    }
  }
  return seen;
}

void descriptorHogs() {
  constexpr int kHogs = 50;
  constexpr int kDescriptors = 19000;
  UsbfsModel model;
  model.plug(hidDevice("1-2"));
  auto host = makeUsbfsHost(MonitorSource::kKernel, usb::host::systemClock(), "");
  Service service(*host);
  Json unknown = *parseJson(R"({"op": "release", "vendorId": 1, "productId": 1})");
  auto requestTimes = [&](int n) {
    std::vector<double> t;
    for (int i = 0; i < n; ++i) {
      auto start = Clock::now();
      service.call(unknown);
      t.push_back(micros(Clock::now() - start));
      std::this_thread::sleep_for(1ms);
    }
    return t;
  };
  auto idle = requestTimes(200);
  std::vector<std::unique_ptr<DescriptorHog>> hogs;
  for (int n = 0; n < kHogs; ++n) hogs.push_back(std::make_unique<DescriptorHog>(kDescriptors));

  std::string script = "exec 3<" + model.realNodePath("1-2") + "; exec sleep 30";
  pid_t engine = ::fork();
  if (engine == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(100ms);
  std::vector<double> look, walk;
  long seen = 0;
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    nodeUser(engine, "/dev/bus/usb/001/002", 0);
    look.push_back(micros(Clock::now() - start));
    start = Clock::now();
    if (i < 3) {
      seen = walkEveryDescriptor();
      walk.push_back(micros(Clock::now() - start));
    }
  }
  std::optional<Quiet> quiet;
  if (!std::getenv("BENCH_LOUD")) quiet.emplace();
  // A watch that never sees its engine ticks for the full 10 s: requests meet every tick.
  auto start = Clock::now();
  service.call({{"op", "capture"}, {"vendorId", 1133}, {"productId", 50475}, {"pid", 1}});
  double capture = micros(Clock::now() - start);
  auto watched = requestTimes(1000);
  quiet.reset();
  std::printf(
      "%d processes of another user with %d descriptors each (%ld descriptors in all):\n"
      "  who has the node open, one look at the engine: median %.0f us; the reference, one walk\n"
      "  of every process's descriptors: median %.0f us\n"
      "  capture with a handoff watch: %.0f us; a request on the service queue: idle median\n"
      "  %.0f us, p99 %.0f us; while the watch ticks median %.0f us, p99 %.0f us\n",
      kHogs, kDescriptors, seen, percentile(look, 0.5), percentile(walk, 0.5), capture,
      percentile(idle, 0.5), percentile(idle, 0.99), percentile(watched, 0.5),
      percentile(watched, 0.99));
  ::kill(engine, SIGKILL);
  ::waitpid(engine, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (!preload || std::string(preload).find("umockdev") == std::string::npos) {
    std::vector<char*> args = {const_cast<char*>("umockdev-wrapper")};
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    args.push_back(self);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::printf("bench_usbfs_capture: needs umockdev-wrapper\n");
    return 0;
  }
  latency();
  recaptureLatency();
  contention();
  descriptorHogs();
  return 0;
}
