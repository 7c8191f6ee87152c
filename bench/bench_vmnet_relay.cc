// Relay throughput next to the true limits of this machine, measured in the same run:
//  - in process (an in-memory vmnet that costs nearly nothing): the relay against a bare socket
//    pair moving the same bytes in 64-frame blocks, one call per block;
//  - on the TAP backend (real devices on a bridge): the relay against a raw TAP reader or writer
//    making one call per frame with no socket at all. To guest, the frames wait in the TAP
//    device's queue (made long enough) before the clock starts, so neither side waits for the
//    supply; from guest, the engine writes unpaced and the relay writes to a device whose only
//    peer on the bridge is a sink, against a write per frame and against the same frames
//    written 64 to an io_uring submission;
//  - overload: a flood of broadcast frames from four writers, unpaced, onto the bridge of 1, 4 or
//    8 sessions at once, with their engines draining; delivered and dropped frames against the
//    knee (what the same sessions deliver of frames already waiting, with no drop), and against
//    what the writers offered: where they offer less than the knee the flood is no overload, and
//    delivered of offered tells what the relay lost;
//  - a QEMU-like engine, which sends each frame with a writev of its own;
//  - to guest with an engine that never sleeps, so that no write of the relay has to wake it:
//    what those wake-ups cost;
//  - live traffic ("paced"), both ways: one frame at a time at 20 k and 200 k frames a second,
//    for the CPU time each wake-up costs, against (a) a raw TAP reader or writer (one thread, a
//    poll and a call per frame, no socket) and (b) the simplest relay a peer would write (two
//    threads per session, blocking reads and writes, no queue), whose CPU time is that of its
//    own threads.
// The daemon's CPU time per frame is that of the whole process less the bench's own threads
// (engines, writers and the main thread). Every figure is the median of a few runs, taken in
// turn with its reference. Figures only: nothing here asserts anything about time.
//
// The TAP parts need root: they run inside private mount and network namespaces made at start.
#include <fcntl.h>
#include <liburing.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/namespaces.h"
#include "os/semaphore.h"
#include "vmnet/engine_frame.h"
#include "vmnet/platform/fake_vmnet.h"
#include "vmnet/platform/tap_vmnet.h"
#include "vmnet/vmnet_router.h"
#include "vmnet/vmnet_sessions.h"

using namespace tavik;
using namespace tavik::vmnet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 5;
constexpr int kFloodRuns = 3;
constexpr int kMaxSessions = 8;
constexpr int kFloodWriters = 4;
// The name of the threads that start sessions, and so of the engine connection threads they
// start: what the CPU count takes as the daemon's, with the session queues.
constexpr const char* kDaemonThread = "bench.daemon";

struct Figure {
  double framesPerSecond = 0;
  double gbits = 0;
  uint64_t dropped = 0;         // by the daemon
  uint64_t droppedBefore = 0;   // by the interface, never read by the daemon
  double cpuNsPerFrame = 0;     // the daemon's, where measured
  double offeredPerSecond = 0;  // frames the network offered all sessions together, in a flood
};

Figure figure(uint64_t frames, size_t size, Clock::duration took) {
  double s = std::max(std::chrono::duration<double>(took).count(), 1e-9);
  return {frames / s, frames * size * 8 / s / 1e9};
}

Figure median(std::vector<Figure> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Figure& a, const Figure& b) { return a.framesPerSecond < b.framesPerSecond; });
  return runs[runs.size() / 2];
}

void nameThread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

std::string vmIdOf(int i) {
  char id[64];
  std::snprintf(id, sizeof id, "0f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d4e%02x", i & 0xff);
  return id;
}

// The CPU time of the bench's own threads (engines, writers, the main thread) that have ended.
std::atomic<uint64_t> benchThreadsEndedNs{0};

uint64_t threadCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

// The CPU time of the whole process, io_uring's worker threads included.
uint64_t processCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

// Held by every thread the bench starts for itself: its CPU time is not the daemon's.
struct BenchThread {
  explicit BenchThread(const char* name) { nameThread(name); }
  ~BenchThread() { benchThreadsEndedNs += threadCpuNs(); }
};

// A thread of the bench's own, named `name` until its work is done.
template <typename Fn>
std::thread benchThread(const char* name, Fn work) {
  return std::thread([name, work = std::move(work)]() mutable {
    BenchThread self(name);
    work();
  });
}

bool isBenchThread(const std::string& name) {
  return name.rfind("bench.", 0) == 0 && name != kDaemonThread;
}

// The CPU time of the daemon so far, in nanoseconds: that of the whole process (the worker pool,
// the reactor, the engine connection threads, threads that have ended too) less the bench's own
// threads, the running ones by their names and the ended ones by what they counted at their end.
uint64_t daemonCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  uint64_t total =
      static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
  uint64_t bench = benchThreadsEndedNs.load();
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (!isBenchThread(name)) continue;
    uint64_t ns = 0;
    std::ifstream(task.path() / "schedstat") >> ns;
    bench += ns;
  }
  return total > bench ? total - bench : 0;
}

std::vector<uint8_t> testFrame(size_t size, uint8_t source) {
  std::vector<uint8_t> f(size, 0x5a);
  const uint8_t head[14] = {0xff, 0xff, 0xff, 0xff, 0xff,   0xff, 0x02,
                            0,    0,    0,    0,    source, 0x88, 0xb5};
  std::memcpy(f.data(), head, std::min(size, sizeof head));
  return f;
}

// 64 engine frames back to back: what an engine that batches writes in one go.
std::vector<uint8_t> engineBlock(size_t size) {
  std::vector<uint8_t> bytes;
  auto frame = testFrame(size, 1);
  for (int i = 0; i < 64; ++i) {
    auto f = framedCopy(frame.data(), size);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  return bytes;
}

void setBuffers(int fd) {
  int big = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
}

void waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  ::poll(&p, 1, timeoutMs);
}

// Writes all of it to a non-blocking socket, waiting for room; false once the socket fails.
bool writeAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w > 0) {
      data += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EAGAIN) {
      waitFor(fd, POLLOUT, 1000);
    } else if (w < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// How an engine sends: 64-frame blocks in one write, or as QEMU does, a writev per frame.
enum class EngineStyle { kBlocks, kWritevPerFrame };

// Sends `frames` engine frames (a multiple of 64) until done or the socket fails.
void engineSend(int fd, size_t size, uint64_t frames, EngineStyle style) {
  if (style == EngineStyle::kBlocks) {
    auto block = engineBlock(size);
    for (uint64_t sent = 0; sent < frames; sent += 64)
      if (!writeAll(fd, block.data(), block.size())) return;
    return;
  }
  auto frame = testFrame(size, 1);
  uint8_t header[kLengthBytes];
  encodeLength(static_cast<uint32_t>(size), header);
  for (uint64_t sent = 0; sent < frames; ++sent) {
    iovec parts[2] = {{header, kLengthBytes}, {frame.data(), size}};
    ssize_t n;
    while ((n = ::writev(fd, parts, 2)) < 0 && (errno == EAGAIN || errno == EINTR))
      waitFor(fd, POLLOUT, 1000);
    if (n < 0) return;
    size_t done = static_cast<size_t>(n);
    if (done < kLengthBytes + size) {
      auto copy = framedCopy(frame.data(), size);
      if (!writeAll(fd, copy.data() + done, copy.size() - done)) return;
    }
  }
}

// The engine's side of the to-guest direction: reads everything in large pieces until `bytes`
// have come or nothing came for a while (or `stop` is set); the time is that of the last byte.
// It waits in a poll when nothing is there, as engines do; a spinning one never sleeps, so no
// write of the relay has to wake it.
struct DrainResult {
  uint64_t bytes = 0;
  Clock::time_point last;
};
enum class DrainStyle { kPoll, kSpin };
DrainResult drain(int fd, uint64_t bytes, const std::atomic<bool>* stop = nullptr,
                  DrainStyle style = DrainStyle::kPoll) {
  std::vector<char> buf(1 << 20);
  DrainResult r;
  r.last = Clock::now();
  while (r.bytes < bytes && !(stop && *stop)) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      r.bytes += static_cast<uint64_t>(n);
      r.last = Clock::now();
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    } else if (Clock::now() - r.last > 300ms) {
      break;
    } else if (style == DrainStyle::kPoll) {
      waitFor(fd, POLLIN, 5);
    }
  }
  return r;
}

std::pair<int, int> socketPair() {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
  setBuffers(fds[0]);
  setBuffers(fds[1]);
  return {fds[0], fds[1]};
}

// ---- Bare socket pair: the limit of the in-process relay

// The bytes of `frames` engine frames through a socket pair in 64-frame blocks, one call per
// block on either side, nothing parsed: the least any relay over this socket pays.
Figure bareSocket(size_t size, uint64_t frames) {
  auto [a, b] = socketPair();
  const uint64_t total = frames * (kLengthBytes + size);
  auto start = Clock::now();
  DrainResult got;
  std::thread reader = benchThread("bench.engine", [&, b = b] { got = drain(b, total); });
  engineSend(a, size, frames, EngineStyle::kBlocks);
  reader.join();
  ::close(a);
  ::close(b);
  return figure(got.bytes / (kLengthBytes + size), size, got.last - start);
}

// ---- Sessions of the real sessions logic, started through the router, with engines here

struct Sessions {
  os::SerialQueue service{"bench.service"};
  SessionRegistry registry{service};
  platform::Vmnet& vmnet;
  platform::FakeHostInterfaces hosts;
  std::string dir;
  std::unique_ptr<VmnetSessions> sessions;
  std::unique_ptr<VmnetRouter> router;
  struct One {
    std::shared_ptr<TavikVmnetSession> session;
    int engine = -1;
  };
  std::vector<One> running;

  Sessions(platform::Vmnet& v, int count) : vmnet(v) {
    char name[] = "/tmp/tavik-bench-XXXXXX";
    dir = ::mkdtemp(name);
    SessionConfig config;
    config.socketDirectory = dir;
    sessions = std::make_unique<VmnetSessions>(registry, vmnet, hosts, config);
    router = std::make_unique<VmnetRouter>(*sessions);
    for (int i = 0; i < count; ++i) start(vmIdOf(i));
  }
  void start(const std::string& id) {
    // The engine connection thread takes the name of the thread that starts it.
    char before[16] = {};
    pthread_getname_np(pthread_self(), before, sizeof before);
    nameThread(kDaemonThread);
    Json reply;
    service.sync([&] {
      reply = router->handle(
          {{"op", "vmnet.start"}, {"id", id}, {"mode", "shared"}, {"mac", "02:00:00:00:00:01"}},
          ::geteuid());
    });
    nameThread(before);
    if (!reply.value("ok", false)) {
      std::fprintf(stderr, "bench: start failed: %s\n", compactText(reply).c_str());
      std::exit(1);
    }
    One one;
    one.engine = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    setBuffers(one.engine);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = reply["socket"].get<std::string>();
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(one.engine, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
    while (!one.session || !one.session->connected) {
      std::this_thread::sleep_for(1ms);
      service.sync([&] { one.session = registry.find(id); });
    }
    running.push_back(one);
  }
  uint64_t toGuest() const {
    uint64_t n = 0;
    for (auto& one : running) n += one.session->toGuest;
    return n;
  }
  uint64_t toGuestDropped() const {
    uint64_t n = 0;
    for (auto& one : running) n += one.session->toGuestDropped;
    return n;
  }
  ~Sessions() {
    for (auto& one : running) service.sync([&] { sessions->teardown(one.session, "bench over"); });
    for (auto& one : running) ::close(one.engine);
    while (sessions->engineThreads() > 0) std::this_thread::sleep_for(1ms);
    std::filesystem::remove_all(dir);
  }
};

// ---- In process: an in-memory vmnet that costs nearly nothing

// A read copies frames of one template into the caller's buffers (as vmnet copies out of its
// own ring) while the supply lasts; a write only counts.
class SupplyVmnet : public platform::FakeVmnet {
 public:
  struct Supply {
    std::vector<uint8_t> frame;
    std::atomic<uint64_t> left{0};
    std::atomic<uint64_t> written{0};
  };
  Supply& supply(platform::Interface* handle) {
    return supplies_[static_cast<size_t>(static_cast<FakeInterface*>(handle)->number) %
                     (kMaxSessions + 1)];
  }
  platform::Status read(platform::Interface* handle, platform::PacketDescriptor* packets,
                        int* count) override {
    Supply& s = supply(handle);
    uint64_t left = s.left.load(std::memory_order_relaxed);
    int n = static_cast<int>(std::min<uint64_t>(left, static_cast<uint64_t>(*count)));
    for (int i = 0; i < n; ++i) {
      packets[i].size = std::min(s.frame.size(), packets[i].bufferLength);
      std::memcpy(packets[i].buffer, s.frame.data(), packets[i].size);
    }
    s.left.store(left - static_cast<uint64_t>(n), std::memory_order_relaxed);
    *count = n;
    return platform::kSuccess;
  }
  platform::Status write(platform::Interface* handle, platform::PacketDescriptor*,
                         int* count) override {
    Supply& s = supply(handle);
    s.written.store(s.written.load(std::memory_order_relaxed) + static_cast<uint64_t>(*count),
                    std::memory_order_release);
    return platform::kSuccess;
  }

 private:
  Supply supplies_[kMaxSessions + 1];
};

// All frames are there at once; the relay reads them as fast as it can.
Figure relayToGuestInProcess(size_t size, uint64_t frames) {
  SupplyVmnet vmnet;
  vmnet.keepWritten(false);
  Sessions run(vmnet, 1);
  auto& one = run.running[0];
  auto& supply = vmnet.supply(one.session->iface);
  supply.frame = testFrame(size, 2);
  const uint64_t total = frames * (size + kLengthBytes);
  uint64_t cpu = daemonCpuNs();
  auto start = Clock::now();
  supply.left = frames;
  vmnet.deliver(one.session->iface, {});
  DrainResult got = drain(one.engine, total);
  Figure f = figure(got.bytes / (size + kLengthBytes), size, got.last - start);
  f.cpuNsPerFrame = static_cast<double>(daemonCpuNs() - cpu) / static_cast<double>(frames);
  return f;
}

Figure relayFromGuestInProcess(size_t size, uint64_t frames, EngineStyle style) {
  SupplyVmnet vmnet;
  vmnet.keepWritten(false);
  Sessions run(vmnet, 1);
  auto& one = run.running[0];
  auto& written = vmnet.supply(one.session->iface).written;
  uint64_t cpu = daemonCpuNs();
  auto start = Clock::now();
  std::thread engine =
      benchThread("bench.engine", [&] { engineSend(one.engine, size, frames, style); });
  while (written.load(std::memory_order_acquire) < frames) std::this_thread::yield();
  auto took = Clock::now() - start;
  engine.join();
  Figure f = figure(frames, size, took);
  f.cpuNsPerFrame = static_cast<double>(daemonCpuNs() - cpu) / static_cast<double>(frames);
  return f;
}

// ---- TAP backend

std::set<std::string> bridgePorts() {
  std::set<std::string> ports;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(
           std::string("/sys/class/net/") + platform::kSharedBridgeName + "/brif", ec)) {
    ports.insert(e.path().filename());
  }
  return ports;
}

uint64_t statistic(const std::string& port, const char* name) {
  uint64_t n = 0;
  std::ifstream("/sys/class/net/" + port + "/statistics/" + name) >> n;
  return n;
}

void setQueueLength(const std::string& port, uint64_t frames) {
  std::string command = "ip link set dev " + port + " txqueuelen " + std::to_string(frames);
  if (std::system(command.c_str()) != 0)
    std::fprintf(stderr, "bench: %s failed\n", command.c_str());
}

// A TAP interface of the bench's own on the shared bridge; `port` its device name.
struct TapPeer {
  platform::Vmnet& vmnet;
  os::SerialQueue queue{"bench.tap-peer"};
  platform::Interface* iface = nullptr;
  uint64_t maxPacket = 0;
  std::string port;

  explicit TapPeer(platform::Vmnet& v) : vmnet(v) {
    auto before = bridgePorts();
    os::Semaphore started;
    iface = vmnet.startInterface({}, queue, [&](platform::Status status, auto reported) {
      if (status == platform::kSuccess && reported) maxPacket = reported->maxPacketSize;
      started.signal();
    });
    started.wait();
    if (maxPacket == 0) {
      std::fprintf(stderr, "bench: no TAP interface\n");
      std::exit(1);
    }
    for (const auto& p : bridgePorts())
      if (!before.count(p)) port = p;
  }
  ~TapPeer() {
    os::Semaphore stopped;
    vmnet.stopInterface(iface, queue, [&](platform::Status) { stopped.signal(); });
    stopped.wait();
  }
  // Writes `frames` frames, 64 to a call; the frames the interface took.
  uint64_t send(const std::vector<uint8_t>& frame, uint64_t frames,
                const std::atomic<bool>* stop = nullptr) {
    platform::PacketDescriptor packets[64];
    for (auto& p : packets) {
      p.buffer = const_cast<uint8_t*>(frame.data());
      p.size = p.bufferLength = frame.size();
    }
    uint64_t taken = 0;
    for (uint64_t i = 0; i < frames && !(stop && *stop); i += 64) {
      int count = static_cast<int>(std::min<uint64_t>(64, frames - i));
      vmnet.write(iface, packets, &count);
      taken += static_cast<uint64_t>(count);
    }
    return taken;
  }
};

// Raw TAP read: `frames` frames wait in the device's queue; a read per frame takes them all.
// With a batch above 1, the backend's own batched read, for comparison.
Figure rawTapRead(platform::Vmnet& reader, platform::Vmnet& writer, size_t size, uint64_t frames,
                  int batch = 1) {
  TapPeer to(reader);
  setQueueLength(to.port, frames + 1000);
  TapPeer from(writer);
  from.send(testFrame(size, 3), frames);
  std::this_thread::sleep_for(100ms);  // the bridge has forwarded them all by now
  std::vector<uint8_t> buffer(to.maxPacket * static_cast<size_t>(batch));
  platform::PacketDescriptor packets[64];
  uint64_t got = 0;
  auto start = Clock::now();
  for (;;) {
    for (int k = 0; k < batch; ++k) {
      packets[k] = {};
      packets[k].buffer = buffer.data() + static_cast<size_t>(k) * to.maxPacket;
      packets[k].size = packets[k].bufferLength = to.maxPacket;
    }
    int count = batch;
    if (reader.read(to.iface, packets, &count) != platform::kSuccess || count < 1) break;
    for (int k = 0; k < count; ++k) got += packets[k].buffer[12] == 0x88 ? 1 : 0;
  }
  return figure(got, size, Clock::now() - start);
}

// Raw TAP write: a write per frame into a device whose only peer on the bridge is a sink.
Figure rawTapWrite(platform::Vmnet& plain, size_t size, uint64_t frames) {
  TapPeer sink(plain), from(plain);
  auto frame = testFrame(size, 3);
  platform::PacketDescriptor packet;
  packet.buffer = frame.data();
  packet.size = packet.bufferLength = frame.size();
  uint64_t taken = 0;
  uint64_t cpu = processCpuNs();
  auto start = Clock::now();
  for (uint64_t i = 0; i < frames; ++i) {
    int count = 1;
    plain.write(from.iface, &packet, &count);
    taken += static_cast<uint64_t>(count);
  }
  Figure f = figure(taken, size, Clock::now() - start);
  f.cpuNsPerFrame = static_cast<double>(processCpuNs() - cpu) / static_cast<double>(taken);
  return f;
}

// The same writes through an io_uring, 64 to a submission: what writing the frames of one
// engine read together would cost at best, against a write per frame.
Figure rawTapRingWrite(platform::Vmnet& plain, size_t size, uint64_t frames) {
  TapPeer sink(plain), from(plain);
  io_uring ring{};
  if (io_uring_queue_init(64, &ring, 0) != 0) return {};
  auto frame = testFrame(size, 3);
  int fd = platform::tapDescriptorOf(from.iface);
  uint64_t taken = 0;
  uint64_t cpu = processCpuNs();
  auto start = Clock::now();
  for (uint64_t i = 0; i < frames; i += 64) {
    unsigned n = static_cast<unsigned>(std::min<uint64_t>(64, frames - i));
    for (unsigned k = 0; k < n; ++k)
      io_uring_prep_write(io_uring_get_sqe(&ring), fd, frame.data(), static_cast<unsigned>(size),
                          0);
    if (io_uring_submit_and_wait(&ring, n) < 0) break;
    unsigned head, seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring, head, cqe) {
      if (cqe->res == static_cast<int>(size)) ++taken;
      ++seen;
    }
    io_uring_cq_advance(&ring, seen);
  }
  Figure f = figure(taken, size, Clock::now() - start);
  f.cpuNsPerFrame =
      static_cast<double>(processCpuNs() - cpu) / static_cast<double>(std::max<uint64_t>(taken, 1));
  io_uring_queue_exit(&ring);
  return f;
}

// Sessions on a TAP backend with the TAP names of their interfaces.
struct TapSessions {
  std::vector<std::string> ports;
  std::unique_ptr<Sessions> run;
  TapSessions(platform::Vmnet& tap, int count) {
    auto before = bridgePorts();
    run = std::make_unique<Sessions>(tap, count);
    for (const auto& p : bridgePorts())
      if (!before.count(p)) ports.push_back(p);
  }
};

// The relay to guest: `frames` frames wait for each session (its device's queue long enough;
// the relay holds what its socket and outbox take, the rest stays in the device), then the
// engines drain. The frames already in the sockets when the clock starts are not counted.
Figure relayTapToGuest(platform::Vmnet& tap, platform::Vmnet& writer, int count, size_t size,
                       uint64_t frames, DrainStyle style = DrainStyle::kPoll) {
  TapSessions sessions(tap, count);
  for (auto& port : sessions.ports) setQueueLength(port, frames + 1000);
  TapPeer from(writer);
  from.send(testFrame(size, 4), frames);
  std::this_thread::sleep_for(200ms);
  Sessions& run = *sessions.run;
  const uint64_t total = frames * (size + kLengthBytes);
  uint64_t cpu = daemonCpuNs();
  uint64_t early = run.toGuest();
  auto start = Clock::now();
  std::vector<DrainResult> got(static_cast<size_t>(count));
  std::vector<std::thread> engines;
  for (int i = 0; i < count; ++i) {
    engines.push_back(benchThread("bench.engine", [&, i] {
      got[static_cast<size_t>(i)] =
          drain(run.running[static_cast<size_t>(i)].engine, total, nullptr, style);
    }));
  }
  for (auto& t : engines) t.join();
  uint64_t received = 0;
  Clock::time_point last = start;
  for (auto& g : got) {
    received += g.bytes / (size + kLengthBytes);
    last = std::max(last, g.last);
  }
  uint64_t counted = received > early ? received - early : 0;
  Figure f = figure(counted, size, last - start);
  f.cpuNsPerFrame = static_cast<double>(daemonCpuNs() - cpu) /
                    static_cast<double>(std::max<uint64_t>(counted, 1));
  f.dropped = run.toGuestDropped();
  return f;
}

// The relay from guest: the engine writes unpaced; the time until vmnet took every frame.
Figure relayTapFromGuest(platform::Vmnet& tap, platform::Vmnet& plain, size_t size, uint64_t frames,
                         EngineStyle style) {
  TapPeer sink(plain);
  TapSessions sessions(tap, 1);
  auto& one = sessions.run->running[0];
  uint64_t cpu = daemonCpuNs();
  auto start = Clock::now();
  std::thread engine =
      benchThread("bench.engine", [&] { engineSend(one.engine, size, frames, style); });
  auto since = Clock::now();
  uint64_t seen = 0;
  while (one.session->fromGuest + one.session->fromGuestDropped < frames &&
         Clock::now() - since < 1s) {
    uint64_t now = one.session->fromGuest + one.session->fromGuestDropped;
    if (now != seen) {
      seen = now;
      since = Clock::now();
    }
    std::this_thread::yield();
  }
  auto took = Clock::now() - start;
  engine.join();
  Figure f = figure(one.session->fromGuest, size, took);
  f.dropped = one.session->fromGuestDropped;
  f.cpuNsPerFrame = static_cast<double>(daemonCpuNs() - cpu) /
                    static_cast<double>(std::max<uint64_t>(f.dropped + one.session->fromGuest, 1));
  return f;
}

// Calls send() `rate` times a second, one call at a time, until `stop`; the frames it sent. It
// spins between calls: a sleeping pacer could not keep 200 k calls a second.
template <typename Send>
uint64_t paced(double rate, const std::atomic<bool>& stop, Send send) {
  auto start = Clock::now();
  uint64_t sent = 0;
  while (!stop) {
    auto due = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(static_cast<double>(sent) / rate));
    while (Clock::now() < due && !stop) {
    }
    if (!send()) break;
    ++sent;
  }
  return sent;
}

// Puts `rate` frames a second on the bridge through `peer`, one at a time, until `stop`.
uint64_t pacedSend(TapPeer& peer, size_t size, double rate, const std::atomic<bool>& stop) {
  auto frame = testFrame(size, 6);
  platform::PacketDescriptor packet;
  packet.buffer = frame.data();
  packet.size = packet.bufferLength = frame.size();
  return paced(rate, stop, [&] {
    int count = 1;
    peer.vmnet.write(peer.iface, &packet, &count);
    return true;
  });
}

// Sends `rate` engine frames a second into the socket, each with a writev of its own, as QEMU
// does, until `stop`.
uint64_t pacedEngineSend(int fd, size_t size, double rate, const std::atomic<bool>& stop) {
  auto frame = framedCopy(testFrame(size, 7).data(), size);
  return paced(rate, stop, [&] { return writeAll(fd, frame.data(), frame.size()); });
}

// The CPU time of the calling thread from its construction until stop(), added to `total`.
struct ThreadCpu {
  std::atomic<uint64_t>& total;
  uint64_t start = threadCpuNs();
  explicit ThreadCpu(std::atomic<uint64_t>& t) : total(t) {}
  ~ThreadCpu() { total += threadCpuNs() - start; }
};

// Live traffic, paced: `rate` frames a second for `length`, one at a time. The figures are the
// frames moved and the CPU time per frame of the relay under test: the daemon's, or that of a
// reference's own threads.
Figure pacedFigure(uint64_t frames, size_t size, Clock::duration took, uint64_t cpuNs) {
  Figure f = figure(frames, size, took);
  f.cpuNsPerFrame = static_cast<double>(cpuNs) / static_cast<double>(std::max<uint64_t>(frames, 1));
  return f;
}

// Reference (a) to guest: a raw reader of a TAP device with the same supply (a read per frame, a
// poll when none waits), no socket.
Figure pacedRawRead(platform::Vmnet& plain, size_t size, double rate,
                    std::chrono::milliseconds length) {
  TapPeer to(plain), from(plain);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0}, cpu{0};
  std::thread reader = benchThread("bench.engine", [&] {
    ThreadCpu counted(cpu);
    std::vector<uint8_t> buffer(to.maxPacket);
    int fd = platform::tapDescriptorOf(to.iface);
    while (!stop) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        if (buffer[12] == 0x88) got++;
      } else {
        waitFor(fd, POLLIN, 10);
      }
    }
  });
  auto start = Clock::now();
  std::thread writer = benchThread("bench.writer", [&] { pacedSend(from, size, rate, stop); });
  std::this_thread::sleep_for(length);
  stop = true;
  writer.join();
  reader.join();
  return pacedFigure(got, size, Clock::now() - start, cpu);
}

// Reference (a) from guest: a raw writer, one thread, a wake-up at each frame's time (a sleep
// with no timer slack, where the relay is woken by its engine), then a poll and one write, no
// socket.
Figure pacedRawWrite(platform::Vmnet& plain, size_t size, double rate,
                     std::chrono::milliseconds length) {
  TapPeer sink(plain), from(plain);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0}, cpu{0};
  auto start = Clock::now();
  std::thread writer = benchThread("bench.writer", [&] {
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    ThreadCpu counted(cpu);
    auto frame = testFrame(size, 3);
    int fd = platform::tapDescriptorOf(from.iface);
    const auto begin = Clock::now();
    for (uint64_t n = 0; !stop; ++n) {
      auto due = begin + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(n) / rate));
      std::this_thread::sleep_until(due);
      waitFor(fd, POLLOUT, 10);
      if (::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())) sent++;
    }
  });
  std::this_thread::sleep_for(length);
  stop = true;
  writer.join();
  return pacedFigure(sent, size, Clock::now() - start, cpu);
}

// Reference (b): the simplest relay a peer would write for one session. Two threads, blocking
// reads and blocking writes, no queue: the TAP device's frames to the engine socket (a writev per
// frame, with its length), and the engine's frames to the device (a write per frame).
struct SimpleRelay {
  TapPeer tap;
  int relaySide = -1, engine = -1;
  std::atomic<uint64_t> toGuest{0}, fromGuest{0}, cpu{0};
  std::thread toGuestThread, fromGuestThread;
  std::atomic<bool> stop{false}, toGuestEnded{false};

  explicit SimpleRelay(platform::Vmnet& plain) : tap(plain) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    relaySide = fds[0];
    engine = fds[1];
    setBuffers(relaySide);
    setBuffers(engine);
    ::fcntl(engine, F_SETFL, ::fcntl(engine, F_GETFL) | O_NONBLOCK);
    int fd = platform::tapDescriptorOf(tap.iface);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    toGuestThread = benchThread("bench.simple", [this, fd] {
      ThreadCpu counted(cpu);
      std::vector<uint8_t> frame(tap.maxPacket);
      uint8_t header[kLengthBytes];
      while (!stop) {
        ssize_t n = ::read(fd, frame.data(), frame.size());
        if (n <= 0 || stop) break;
        encodeLength(static_cast<uint32_t>(n), header);
        iovec parts[2] = {{header, kLengthBytes}, {frame.data(), static_cast<size_t>(n)}};
        if (::writev(relaySide, parts, 2) <= 0) break;
        toGuest++;
      }
      toGuestEnded = true;
    });
    fromGuestThread = benchThread("bench.simple", [this, fd] {
      ThreadCpu counted(cpu);
      std::vector<uint8_t> buffer(64 * 1024);
      size_t have = 0;
      for (;;) {
        ssize_t n = ::read(relaySide, buffer.data() + have, buffer.size() - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        size_t at = 0;
        while (have - at >= kLengthBytes) {
          uint32_t length = decodeLength(buffer.data() + at);
          if (have - at < kLengthBytes + length) break;
          if (::write(fd, buffer.data() + at + kLengthBytes, length) == length) fromGuest++;
          at += kLengthBytes + length;
        }
        std::memmove(buffer.data(), buffer.data() + at, have - at);
        have -= at;
      }
    });
  }
  // Ends both threads: the socket's end wakes the one, frames from `wake` on the bridge the other.
  void end(TapPeer& wake) {
    stop = true;
    ::shutdown(relaySide, SHUT_RDWR);
    fromGuestThread.join();
    auto frame = testFrame(64, 9);
    while (!toGuestEnded) {
      wake.send(frame, 1);
      std::this_thread::sleep_for(1ms);
    }
    toGuestThread.join();
    ::close(relaySide);
    ::close(engine);
  }
};

Figure pacedSimpleToGuest(platform::Vmnet& plain, size_t size, double rate,
                          std::chrono::milliseconds length) {
  SimpleRelay relay(plain);
  TapPeer from(plain);
  std::atomic<bool> stop{false};
  std::thread engine = benchThread("bench.engine", [&] { drain(relay.engine, UINT64_MAX, &stop); });
  auto start = Clock::now();
  std::thread supply = benchThread("bench.writer", [&] { pacedSend(from, size, rate, stop); });
  std::this_thread::sleep_for(length);
  stop = true;
  supply.join();
  uint64_t delivered = relay.toGuest;
  auto took = Clock::now() - start;
  relay.end(from);
  engine.join();
  return pacedFigure(delivered, size, took, relay.cpu);
}

Figure pacedSimpleFromGuest(platform::Vmnet& plain, size_t size, double rate,
                            std::chrono::milliseconds length) {
  TapPeer sink(plain);
  SimpleRelay relay(plain);
  std::atomic<bool> stop{false};
  auto start = Clock::now();
  std::thread supply =
      benchThread("bench.writer", [&] { pacedEngineSend(relay.engine, size, rate, stop); });
  std::this_thread::sleep_for(length);
  stop = true;
  supply.join();
  std::this_thread::sleep_for(10ms);  // the last frames sent are relayed
  uint64_t delivered = relay.fromGuest;
  auto took = Clock::now() - start;
  relay.end(sink);
  return pacedFigure(delivered, size, took, relay.cpu);
}

Figure pacedToGuest(platform::Vmnet& tap, platform::Vmnet& writer, size_t size, double rate,
                    std::chrono::milliseconds length) {
  TapSessions sessions(tap, 1);
  Sessions& run = *sessions.run;
  TapPeer from(writer);
  std::atomic<bool> stop{false};
  uint64_t cpu = daemonCpuNs();
  uint64_t early = run.toGuest();
  std::thread engine =
      benchThread("bench.engine", [&] { drain(run.running[0].engine, UINT64_MAX, &stop); });
  auto start = Clock::now();
  std::thread supply = benchThread("bench.writer", [&] { pacedSend(from, size, rate, stop); });
  std::this_thread::sleep_for(length);
  uint64_t delivered = run.toGuest() - early;
  uint64_t spent = daemonCpuNs() - cpu;
  auto took = Clock::now() - start;
  stop = true;
  supply.join();
  engine.join();
  Figure f = pacedFigure(delivered, size, took, spent);
  f.dropped = run.toGuestDropped();
  return f;
}

Figure pacedFromGuest(platform::Vmnet& tap, platform::Vmnet& plain, size_t size, double rate,
                      std::chrono::milliseconds length) {
  TapPeer sink(plain);
  TapSessions sessions(tap, 1);
  auto& one = sessions.run->running[0];
  std::atomic<bool> stop{false};
  uint64_t cpu = daemonCpuNs();
  uint64_t early = one.session->fromGuest;
  auto start = Clock::now();
  std::thread supply =
      benchThread("bench.writer", [&] { pacedEngineSend(one.engine, size, rate, stop); });
  std::this_thread::sleep_for(length);
  uint64_t delivered = one.session->fromGuest - early;
  uint64_t spent = daemonCpuNs() - cpu;
  auto took = Clock::now() - start;
  stop = true;
  supply.join();
  Figure f = pacedFigure(delivered, size, took, spent);
  f.dropped = one.session->fromGuestDropped;
  return f;
}

// A flood to guest: writers put broadcast frames on the bridge, unpaced, for `length`; every
// session gets each of them, and its engine drains as fast as it can. Delivered and dropped
// frames in that time, and what was offered.
Figure floodToGuest(platform::Vmnet& tap, platform::Vmnet& writer, int count, size_t size,
                    std::chrono::milliseconds length) {
  TapSessions sessions(tap, count);
  Sessions& run = *sessions.run;
  std::vector<std::unique_ptr<TapPeer>> writers;
  for (int i = 0; i < kFloodWriters; ++i) {
    writers.push_back(std::make_unique<TapPeer>(writer));
    // The writers' frames go to the sessions only, not to the other writers too.
    std::string command = "ip link set dev " + writers.back()->port +
                          " type bridge_slave bcast_flood off mcast_flood off flood off";
    if (std::system(command.c_str()) != 0)
      std::fprintf(stderr, "bench: %s failed\n", command.c_str());
  }
  std::vector<uint64_t> queueDrops;
  for (auto& port : sessions.ports) queueDrops.push_back(statistic(port, "tx_dropped"));
  std::atomic<bool> stop{false};
  std::vector<DrainResult> got(static_cast<size_t>(count));
  std::vector<std::thread> threads;
  uint64_t cpu = daemonCpuNs();
  uint64_t early = run.toGuest();
  for (int i = 0; i < count; ++i) {
    threads.push_back(benchThread("bench.engine", [&, i] {
      got[static_cast<size_t>(i)] =
          drain(run.running[static_cast<size_t>(i)].engine, UINT64_MAX, &stop);
    }));
  }
  std::atomic<uint64_t> offered{0};
  auto start = Clock::now();
  for (auto& w : writers) {
    threads.push_back(benchThread("bench.writer", [&, peer = w.get()] {
      auto frame = testFrame(size, 5);
      while (!stop) offered += peer->send(frame, 64 * 64, &stop);
    }));
  }
  std::this_thread::sleep_for(length);
  uint64_t delivered = run.toGuest() - early;
  uint64_t offeredSoFar = offered;
  auto took = Clock::now() - start;
  uint64_t spent = daemonCpuNs() - cpu;
  stop = true;
  for (auto& t : threads) t.join();
  Figure f = figure(delivered, size, took);
  f.offeredPerSecond = static_cast<double>(offeredSoFar * static_cast<uint64_t>(count)) /
                       std::chrono::duration<double>(took).count();
  f.dropped = run.toGuestDropped();
  for (size_t i = 0; i < sessions.ports.size(); ++i)
    f.droppedBefore += statistic(sessions.ports[i], "tx_dropped") - queueDrops[i];
  f.cpuNsPerFrame =
      static_cast<double>(spent) / static_cast<double>(std::max<uint64_t>(delivered, 1));
  return f;
}

// ---- Printing

void header(const char* title) {
  std::printf("\n%-46s %11s %7s %7s %9s %10s %10s %11s %8s\n", title, "frames/s", "Gbit/s",
              "of ref", "ns cpu/f", "dropped", "if dropped", "offered/s", "of offer");
}

void row(const std::string& name, const Figure& f, const Figure* reference = nullptr) {
  std::printf("%-46s %11.0f %7.2f", name.c_str(), f.framesPerSecond, f.gbits);
  if (reference) {
    std::printf(" %7.2f", f.framesPerSecond / reference->framesPerSecond);
  } else {
    std::printf(" %7s", "ref");
  }
  if (f.cpuNsPerFrame > 0) {
    std::printf(" %9.0f", f.cpuNsPerFrame);
  } else {
    std::printf(" %9s", "");
  }
  if (f.dropped || f.droppedBefore || f.offeredPerSecond > 0) {
    std::printf(" %10llu %10llu", static_cast<unsigned long long>(f.dropped),
                static_cast<unsigned long long>(f.droppedBefore));
  }
  if (f.offeredPerSecond > 0)
    std::printf(" %11.0f %8.2f", f.offeredPerSecond, f.framesPerSecond / f.offeredPerSecond);
  std::printf("\n");
  std::fflush(stdout);
}

// Runs the reference (the first row) and the others in turn, `times` times; prints the medians,
// the others as ratios of the reference.
// With a row filter (-r TEXT), only the rows whose names hold TEXT run, with their reference.
std::string rowFilter;

std::vector<Figure> compare(
    const std::vector<std::pair<std::string, std::function<Figure()>>>& rows, int times = kRuns) {
  auto chosen = [&](size_t r) {
    return r == 0 || rowFilter.empty() || rows[r].first.find(rowFilter) != std::string::npos;
  };
  std::vector<std::vector<Figure>> runs(rows.size());
  for (int i = 0; i < times; ++i)
    for (size_t r = 0; r < rows.size(); ++r)
      if (chosen(r)) runs[r].push_back(rows[r].second());
  std::vector<Figure> medians;
  for (auto& r : runs) medians.push_back(r.empty() ? Figure{} : median(r));
  for (size_t r = 0; r < rows.size(); ++r)
    if (chosen(r)) row(rows[r].first, medians[r], r ? &medians[0] : nullptr);
  return medians;
}

// Paced rows: the two references first, then the relays, each row's CPU per frame against both.
void pacedCompare(const std::vector<std::pair<std::string, std::function<Figure()>>>& rows) {
  std::vector<std::vector<Figure>> runs(rows.size());
  for (int i = 0; i < kFloodRuns; ++i)
    for (size_t r = 0; r < rows.size(); ++r)
      if (r < 2 || rowFilter.empty() || rows[r].first.find(rowFilter) != std::string::npos)
        runs[r].push_back(rows[r].second());
  // The median of CPU per frame, which is what these rows are for.
  auto cpuMedian = [](std::vector<Figure> r) {
    std::sort(r.begin(), r.end(),
              [](const Figure& a, const Figure& b) { return a.cpuNsPerFrame < b.cpuNsPerFrame; });
    return r[r.size() / 2];
  };
  Figure raw = cpuMedian(runs[0]), simple = cpuMedian(runs[1]);
  for (size_t r = 0; r < rows.size(); ++r) {
    if (runs[r].empty()) continue;
    Figure f = cpuMedian(runs[r]);
    std::printf("%-46s %11.0f %9.0f %8.2f %8.2f %10llu\n", rows[r].first.c_str(), f.framesPerSecond,
                f.cpuNsPerFrame, f.cpuNsPerFrame / raw.cpuNsPerFrame,
                f.cpuNsPerFrame / simple.cpuNsPerFrame, static_cast<unsigned long long>(f.dropped));
  }
  std::fflush(stdout);
}

uint64_t framesFor(size_t size) {
  return size == 64 ? 200'000 : 60'000;
}

}  // namespace

int main(int argc, char** argv) {
  // Namespaces must come before the first thread.
  std::string why;
  bool tap = tavik::testing::enterPrivateNamespaces(&why);
  if (tap) {
    // No IPv6 in the namespace: the kernel's own neighbour discovery stays off the devices.
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << 1;
    std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  nameThread("bench.main");
  // The relay logs each session's start and end; only the figures go to standard output.
  // Arguments: -v keeps the log lines; -r TEXT runs only the rows whose names hold TEXT (and their
  // references); "socket", "tap", "tap64", "flood" or "paced" runs only that part.
  bool verbose = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-v") {
      verbose = true;
    } else if (a == "-r" && i + 1 < argc) {
      rowFilter = argv[++i];
    } else {
      only = a;
    }
  }
  auto part = [&](const char* name) { return only.empty() || only == name; };
  if (!verbose) std::freopen("/dev/null", "w", stderr);

  std::printf("machine: %u cores; each figure the median of %d runs (%d for floods)\n",
              std::thread::hardware_concurrency(), kRuns, kFloodRuns);

  if (part("socket")) {
    header("in process, against a bare socket pair");
    for (size_t size : {64, 1514}) {
      uint64_t n = framesFor(size);
      std::string s = std::to_string(size) + " B";
      compare({{"bare socket pair, 64-frame blocks, " + s, [&] { return bareSocket(size, n); }},
               {"relay to guest, " + s, [&] { return relayToGuestInProcess(size, n); }},
               {"relay from guest, " + s,
                [&] { return relayFromGuestInProcess(size, n, EngineStyle::kBlocks); }},
               {"relay from guest, writev per frame, " + s,
                [&] { return relayFromGuestInProcess(size, n, EngineStyle::kWritevPerFrame); }}});
    }
  }

  if (!part("tap") && !part("flood") && !part("paced") && only != "tap64") return 0;
  if (!tap) {
    std::printf("\nTAP backend: skipped (%s)\n", why.c_str());
    return 0;
  }
  auto ring = platform::makeTapVmnet(platform::kSharedBridgeName, platform::TapIo::kRing);
  auto plain = platform::makeTapVmnet(platform::kSharedBridgeName, platform::TapIo::kPlain);
  {
    TapPeer probe(*ring);
    std::printf("\nio_uring: %s\n", platform::tapIoOf(probe.iface) == platform::TapIo::kRing
                                        ? "in use"
                                        : "refused by the kernel");
  }

  if (part("tap") || only == "tap64") {
    header("one session, TAP backend");
    for (size_t size : {64, 1514}) {
      if (only == "tap64" && size != 64) continue;
      uint64_t n = framesFor(size);
      std::string s = std::to_string(size) + " B";
      compare({{"raw TAP read, a call per frame, " + s,
                [&] { return rawTapRead(*plain, *ring, size, n); }},
               {"backend read alone, io_uring, 64 a call, " + s,
                [&] { return rawTapRead(*ring, *ring, size, n, 64); }},
               {"relay to guest, io_uring, " + s,
                [&] { return relayTapToGuest(*ring, *ring, 1, size, n); }},
               {"relay to guest, plain, " + s,
                [&] { return relayTapToGuest(*plain, *ring, 1, size, n); }},
               {"relay to guest, io_uring, engine spins, " + s,
                [&] { return relayTapToGuest(*ring, *ring, 1, size, n, DrainStyle::kSpin); }}});
      compare(
          {{"raw TAP write, a call per frame, " + s, [&] { return rawTapWrite(*plain, size, n); }},
           {"raw TAP write, io_uring, 64 a call, " + s,
            [&] { return rawTapRingWrite(*plain, size, n); }},
           {"relay from guest, io_uring, " + s,
            [&] { return relayTapFromGuest(*ring, *plain, size, n, EngineStyle::kBlocks); }},
           {"relay from guest, plain, " + s,
            [&] { return relayTapFromGuest(*plain, *plain, size, n, EngineStyle::kBlocks); }},
           {"relay from guest, QEMU-like engine, " + s, [&] {
              return relayTapFromGuest(*ring, *plain, size, n, EngineStyle::kWritevPerFrame);
            }}});
    }
  }

  if (part("flood")) {
    header("flood to guest, TAP backend, io_uring");
    for (size_t size : {64, 1514}) {
      for (int count : {1, 4, 8}) {
        std::string what = std::to_string(count) + (count == 1 ? " session, " : " sessions, ") +
                           std::to_string(size) + " B";
        uint64_t n = framesFor(size) / static_cast<uint64_t>(count);
        compare({{"knee, frames waiting, " + what,
                  [&] { return relayTapToGuest(*ring, *ring, count, size, n); }},
                 {"flood, " + std::to_string(kFloodWriters) + " writers unpaced, " + what,
                  [&] { return floodToGuest(*ring, *ring, count, size, 1000ms); }}},
                kFloodRuns);
      }
    }
  }

  if (part("paced")) {
    std::printf(
        "\nlive traffic, paced, TAP backend: CPU per frame against (a) a raw reader or writer "
        "(one thread,\na poll and a call per frame, no socket) and (b) the simplest relay (two "
        "threads per session,\nblocking reads and writes, no queue)\n");
    std::printf("%-46s %11s %9s %8s %8s %10s\n", "", "frames/s", "ns cpu/f", "of (a)", "of (b)",
                "dropped");
    for (bool toGuest : {true, false}) {
      for (size_t size : {64, 1514}) {
        for (double rate : {20'000.0, 200'000.0}) {
          std::string what =
              std::to_string(static_cast<int>(rate / 1000)) + "k/s, " + std::to_string(size) + " B";
          std::vector<std::pair<std::string, std::function<Figure()>>> rows;
          if (toGuest) {
            rows = {{"to guest, (a) raw TAP reader, " + what,
                     [&] { return pacedRawRead(*plain, size, rate, 500ms); }},
                    {"to guest, (b) simplest relay, " + what,
                     [&] { return pacedSimpleToGuest(*plain, size, rate, 500ms); }},
                    {"to guest, relay, io_uring, " + what,
                     [&] { return pacedToGuest(*ring, *ring, size, rate, 500ms); }},
                    {"to guest, relay, plain, " + what,
                     [&] { return pacedToGuest(*plain, *ring, size, rate, 500ms); }}};
          } else {
            rows = {{"from guest, (a) raw TAP writer, " + what,
                     [&] { return pacedRawWrite(*plain, size, rate, 500ms); }},
                    {"from guest, (b) simplest relay, " + what,
                     [&] { return pacedSimpleFromGuest(*plain, size, rate, 500ms); }},
                    {"from guest, relay, " + what,
                     [&] { return pacedFromGuest(*ring, *plain, size, rate, 500ms); }}};
          }
          pacedCompare(rows);
        }
      }
    }
  }
}
