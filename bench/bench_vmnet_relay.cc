// Relay throughput: one session and many at once, on an in-process vmnet (the relay's own cost)
// and on the TAP backend (real devices on a bridge), each next to the limit of this machine
// measured in the same run with the same calls and no relay in between:
//  - to guest: one writev of length and frame per frame into a non-blocking socket, waiting for
//    room with poll when it is full; the engine drains with large reads;
//  - from guest: the engine writes batches of frames; the reader takes the length and then the
//    frame with one read each, polling when the socket is empty, and hands each frame on;
//  - TAP: the backend's own write per frame into one TAP device, and its read loop on a second
//    device of the same bridge, woken by the same read-readiness source the relay uses.
// Every figure is the median of a few runs, raw and relay runs taken in turn.
//
// The TAP part needs root: it runs inside private mount and network namespaces made at start,
// so the devices, bridge and traffic never leave them.
#include <poll.h>
#include <signal.h>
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
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/namespaces.h"
#include "vmnet/engine_frame.h"
#include "vmnet/platform/fake_vmnet.h"
#include "vmnet/platform/host_interfaces.h"
#include "vmnet/platform/tap_vmnet.h"
#include "vmnet/vmnet_router.h"
#include "vmnet/vmnet_sessions.h"

using namespace tavik;
using namespace tavik::vmnet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 5;      // one session
constexpr int kManyRuns = 3;  // sessions at once, which take longer
constexpr int kMaxSessions = 16;
// How far vmnet may run ahead of what the engine has received, in frames. The relay can hold
// this much without a drop: the socket takes more than 900 frames of 1514 bytes (2731 of 64),
// the outbox 1024.
constexpr uint64_t kWindow = 1024;
constexpr uint64_t kTapWindow = 256;

struct Figure {
  double framesPerSecond = 0;
  double gbits = 0;
  uint64_t lost = 0;  // frames sent that never arrived
};

Figure figure(uint64_t frames, size_t size, Clock::duration took, uint64_t lost = 0) {
  double s = std::max(std::chrono::duration<double>(took).count(), 1e-9);
  return {frames / s, frames * size * 8 / s / 1e9, lost};
}

// Frames sent that did not arrive; the kernel's own frames (neighbour discovery on a new device)
// are not counted as arrived.
uint64_t lostOf(uint64_t sent, uint64_t arrived) {
  return arrived < sent ? sent - arrived : 0;
}

// The median run by frames per second; the figure of that run.
Figure median(std::vector<Figure> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Figure& a, const Figure& b) { return a.framesPerSecond < b.framesPerSecond; });
  return runs[runs.size() / 2];
}

std::string vmIdOf(int i) {
  char id[64];
  std::snprintf(id, sizeof id, "0f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d4e%02x", i & 0xff);
  return id;
}

std::vector<uint8_t> testFrame(size_t size, uint8_t source) {
  std::vector<uint8_t> f(size, 0x5a);
  const uint8_t head[14] = {0x02, 0, 0, 0, 0, 0xee, 0x02, 0, 0, 0, 0, source, 0x88, 0xb5};
  std::memcpy(f.data(), head, std::min(size, sizeof head));
  return f;
}

// Engine frames back to back, 64 of them: what an engine writes in one go.
std::vector<uint8_t> engineBatch(size_t size) {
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

void writeAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w > 0) {
      data += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EAGAIN) {
      waitFor(fd, POLLOUT, 1000);
    } else if (w < 0 && errno != EINTR) {
      return;
    }
  }
}

// The engine's side of the to-guest direction: reads everything in large pieces and tells
// `progress` the bytes so far. Returns at `bytes`, or once nothing came for a while (dropped
// frames never come); the time is that of the last byte.
struct DrainResult {
  uint64_t bytes = 0;
  Clock::time_point last;
};
DrainResult drain(int fd, uint64_t bytes, const std::function<void(uint64_t)>& progress = {}) {
  std::vector<char> buf(1 << 20);
  DrainResult r;
  r.last = Clock::now();
  while (r.bytes < bytes) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      r.bytes += static_cast<uint64_t>(n);
      r.last = Clock::now();
      if (progress) progress(r.bytes);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    } else if (Clock::now() - r.last > 300ms) {
      break;
    } else {
      if (progress) progress(r.bytes);
      waitFor(fd, POLLIN, 5);
    }
  }
  return r;
}

// ---- Raw socket limits

std::pair<int, int> rawPair() {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
  setBuffers(fds[0]);
  setBuffers(fds[1]);
  return {fds[0], fds[1]};
}

// Daemon to engine: what the relay does per frame, with nothing else to pay for. One writev of
// length and frame per frame; a frame the socket cannot take whole goes out once there is room,
// as the relay's backlog does. Unpaced, the writer always has the next frame; paced, it gets
// frames in batches of up to 64 no further than kWindow ahead of what the engine has received,
// and sleeps until the engine's progress wakes it: the supply rule of the relay runs.
enum class Pacing { kNone, kWindow };

Figure rawToGuest(size_t size, uint64_t frames, Pacing pacing = Pacing::kWindow) {
  auto [daemon, engine] = rawPair();
  auto frame = testFrame(size, 1);
  uint8_t header[kLengthBytes];
  encodeLength(static_cast<uint32_t>(size), header);
  const uint64_t total = frames * (size + kLengthBytes);
  std::atomic<uint64_t> supply{pacing == Pacing::kNone ? frames : std::min(kWindow, frames)};
  auto start = Clock::now();
  DrainResult got;
  std::thread reader([&, engine = engine] {
    got = drain(engine, total, [&](uint64_t bytes) {
      if (pacing == Pacing::kNone) return;
      supply.store(std::min(frames, bytes / (size + kLengthBytes) + kWindow));
      supply.notify_one();
    });
  });
  for (uint64_t i = 0; i < frames;) {
    uint64_t have = supply.load();
    if (have == i) {
      supply.wait(have);
      continue;
    }
    for (uint64_t end = std::min(have, i + 64); i < end; ++i) {
      iovec parts[2] = {{header, kLengthBytes}, {frame.data(), size}};
      ssize_t n = ::writev(daemon, parts, 2);
      if (n == static_cast<ssize_t>(size + kLengthBytes)) continue;
      auto copy = framedCopy(frame.data(), size);
      size_t done = n > 0 ? static_cast<size_t>(n) : 0;
      writeAll(daemon, copy.data() + done, copy.size() - done);
    }
  }
  reader.join();
  ::close(daemon);
  ::close(engine);
  return figure(got.bytes / (size + kLengthBytes), size, got.last - start);
}

// Engine to daemon: the relay's exact reads, each frame handed to a counter.
bool exactReadRaw(int fd, uint8_t* to, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, to + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      return false;
    } else if (errno == EAGAIN) {
      waitFor(fd, POLLIN, 1000);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

Figure rawFromGuest(size_t size, uint64_t frames) {
  auto [daemon, engine] = rawPair();
  auto bytes = engineBatch(size);
  uint64_t total = (frames + 63) / 64 * 64;
  std::atomic<uint64_t> handed{0};
  auto start = Clock::now();
  std::thread relay([&, daemon = daemon] {
    std::vector<uint8_t> frame(size);
    uint8_t header[kLengthBytes];
    while (exactReadRaw(daemon, header, kLengthBytes) &&
           exactReadRaw(daemon, frame.data(), decodeLength(header))) {
      handed.store(handed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      if (handed.load(std::memory_order_relaxed) == total) return;
    }
  });
  for (uint64_t sent = 0; sent < total; sent += 64) writeAll(engine, bytes.data(), bytes.size());
  relay.join();
  auto took = Clock::now() - start;
  ::close(daemon);
  ::close(engine);
  return figure(handed.load(), size, took);
}

// Many raw pairs at once, each on threads of its own: the machine's aggregate limit.
Figure rawAggregate(bool toGuest, int pairs, size_t size, uint64_t framesEach) {
  std::vector<Figure> each(static_cast<size_t>(pairs));
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < pairs; ++i) {
    threads.emplace_back([&, i] {
      each[static_cast<size_t>(i)] =
          toGuest ? rawToGuest(size, framesEach) : rawFromGuest(size, framesEach);
    });
  }
  for (auto& t : threads) t.join();
  auto took = Clock::now() - start;
  uint64_t frames = 0;
  for (auto& f : each) frames += static_cast<uint64_t>(f.framesPerSecond > 0 ? framesEach : 0);
  return figure(frames, size, took);
}

// ---- The in-process vmnet of the relay runs

// FakeVmnet with a cheap data path: a read copies frames of one template into the caller's
// buffers (as vmnet copies out of its own ring) from a supply the benchmark sets, and a write
// only counts. Interfaces are told apart by their number.
class SupplyVmnet : public platform::FakeVmnet {
 public:
  struct Supply {
    std::vector<uint8_t> frame;
    std::atomic<uint64_t> available{0};  // frames vmnet has had so far (a running total)
    std::atomic<uint64_t> taken{0};      // frames read by the relay
    std::atomic<bool> starved{false};    // a read found less than it asked for
    std::atomic<uint64_t> written{0};
  };

  Supply& supply(platform::Interface* handle) {
    return supplies_[static_cast<size_t>(static_cast<FakeInterface*>(handle)->number)];
  }

  // More frames are there: a packets-available event when the relay ran dry.
  void provide(platform::Interface* handle, uint64_t total) {
    Supply& s = supply(handle);
    s.available.store(total);
    if (s.starved.exchange(false)) deliver(handle, {});
  }

  platform::Status read(platform::Interface* handle, platform::PacketDescriptor* packets,
                        int* count) override {
    Supply& s = supply(handle);
    uint64_t taken = s.taken.load(std::memory_order_relaxed);
    uint64_t left = s.available.load() - taken;
    if (left < static_cast<uint64_t>(*count)) {
      // Told before looking again, so that a provide() in between is not missed.
      s.starved.store(true);
      left = s.available.load() - taken;
    }
    int n = static_cast<int>(std::min<uint64_t>(left, static_cast<uint64_t>(*count)));
    for (int i = 0; i < n; ++i) {
      packets[i].size = std::min(s.frame.size(), packets[i].bufferLength);
      std::memcpy(packets[i].buffer, s.frame.data(), packets[i].size);
    }
    s.taken.store(taken + static_cast<uint64_t>(n), std::memory_order_relaxed);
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
  Supply supplies_[kMaxSessions + 2];
};

// Sessions of the real sessions logic, started through the router and connected to engines of
// this program.
struct Sessions {
  os::SerialQueue service{"bench.service"};
  SessionRegistry registry{service};
  std::unique_ptr<platform::Vmnet> vmnet;
  platform::FakeHostInterfaces hosts;
  std::string dir;
  std::unique_ptr<VmnetSessions> sessions;
  std::unique_ptr<VmnetRouter> router;
  struct One {
    std::shared_ptr<TavikVmnetSession> session;
    int engine = -1;
  };
  std::vector<One> running;

  Sessions(std::unique_ptr<platform::Vmnet> v, int count) : vmnet(std::move(v)) {
    char name[] = "/tmp/tavik-bench-XXXXXX";
    dir = ::mkdtemp(name);
    SessionConfig config;
    config.socketDirectory = dir;
    sessions = std::make_unique<VmnetSessions>(registry, *vmnet, hosts, config);
    router = std::make_unique<VmnetRouter>(*sessions);
    for (int i = 0; i < count; ++i) start(vmIdOf(i));
  }
  void start(const std::string& id) {
    Json reply;
    service.sync([&] {
      reply = router->handle(
          {{"op", "vmnet.start"}, {"id", id}, {"mode", "shared"}, {"mac", "02:00:00:00:00:01"}},
          ::geteuid());
    });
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
  ~Sessions() {
    for (auto& one : running) service.sync([&] { sessions->teardown(one.session, "bench over"); });
    for (auto& one : running) ::close(one.engine);
    while (sessions->engineThreads() > 0) std::this_thread::sleep_for(1ms);
    std::filesystem::remove_all(dir);
  }
};

// Sessions on SupplyVmnet, counting frames into the relay of session i on its own.
struct FakeRun {
  SupplyVmnet* vmnet;
  Sessions sessions;
  explicit FakeRun(int count, size_t size)
      : vmnet(new SupplyVmnet), sessions(std::unique_ptr<platform::Vmnet>(vmnet), count) {
    vmnet->keepWritten(false);
    for (auto& one : sessions.running) vmnet->supply(one.session->iface).frame = testFrame(size, 2);
  }
};

// Frames to the engines of all sessions at once: vmnet runs at most kWindow frames ahead of what
// each engine has received.
Figure relayToGuest(int count, size_t size, uint64_t framesEach) {
  FakeRun run(count, size);
  const uint64_t total = framesEach * (size + kLengthBytes);
  std::vector<DrainResult> got(static_cast<size_t>(count));
  auto start = Clock::now();
  std::vector<std::thread> readers;
  for (int i = 0; i < count; ++i) {
    auto& one = run.sessions.running[static_cast<size_t>(i)];
    platform::Interface* iface = one.session->iface;
    run.vmnet->supply(iface).starved = true;
    run.vmnet->provide(iface, std::min(kWindow, framesEach));
    readers.emplace_back([&, i, iface, engine = one.engine] {
      got[static_cast<size_t>(i)] = drain(engine, total, [&](uint64_t bytes) {
        run.vmnet->provide(iface, std::min(framesEach, bytes / (size + kLengthBytes) + kWindow));
      });
    });
  }
  for (auto& t : readers) t.join();
  uint64_t frames = 0, dropped = 0;
  Clock::time_point last = start;
  for (int i = 0; i < count; ++i) {
    frames += got[static_cast<size_t>(i)].bytes / (size + kLengthBytes);
    last = std::max(last, got[static_cast<size_t>(i)].last);
    dropped += run.sessions.running[static_cast<size_t>(i)].session->toGuestDropped;
  }
  return figure(frames, size, last - start, dropped);
}

Figure relayFromGuest(int count, size_t size, uint64_t framesEach) {
  FakeRun run(count, size);
  auto bytes = engineBatch(size);
  uint64_t total = (framesEach + 63) / 64 * 64;
  auto start = Clock::now();
  std::vector<std::thread> writers;
  for (auto& one : run.sessions.running) {
    writers.emplace_back([&, engine = one.engine] {
      for (uint64_t sent = 0; sent < total; sent += 64)
        writeAll(engine, bytes.data(), bytes.size());
    });
  }
  for (auto& t : writers) t.join();
  uint64_t frames = 0;
  for (auto& one : run.sessions.running) {
    auto& written = run.vmnet->supply(one.session->iface).written;
    while (written.load(std::memory_order_acquire) < total) std::this_thread::yield();
    frames += written;
  }
  return figure(frames, size, Clock::now() - start);
}

// ---- TAP backend

// Counts frames that a TAP interface reads, with the relay's own pattern: the packets-available
// handler on a queue reads batches of 64 until one is not full.
struct TapCounter {
  platform::Vmnet& vmnet;
  platform::Interface* iface;
  os::SerialQueue queue{"bench.tap-reader"};
  std::vector<uint8_t> buffer;
  std::atomic<uint64_t> frames{0};
  std::atomic<int64_t> lastNs{0};

  // Each frame read goes to `each` when there is one.
  using Each = std::function<void(const uint8_t*, size_t)>;
  TapCounter(platform::Vmnet& v, platform::Interface* i, size_t maxPacket, Each each = {})
      : vmnet(v), iface(i), buffer(64 * maxPacket) {
    vmnet.setEventCallback(iface, platform::kPacketsAvailable, queue, [=, this](uint32_t) {
      platform::PacketDescriptor packets[64];
      for (;;) {
        for (size_t k = 0; k < 64; ++k) {
          packets[k] = {};
          packets[k].buffer = buffer.data() + k * maxPacket;
          packets[k].bufferLength = packets[k].size = maxPacket;
        }
        int count = 64;
        if (vmnet.read(iface, packets, &count) != platform::kSuccess || count < 1) return;
        uint64_t ours = 0;
        for (int k = 0; k < count; ++k) {
          ours += packets[k].buffer[12] == 0x88 ? 1 : 0;
          if (each) each(packets[k].buffer, packets[k].size);
        }
        frames.store(frames.load(std::memory_order_relaxed) + ours);
        lastNs = Clock::now().time_since_epoch().count();
        if (count != 64) return;
      }
    });
  }
  ~TapCounter() {
    vmnet.setEventCallback(iface, 0, std::nullopt, nullptr);
    queue.sync([] {});  // an event queued before the detach has run by now
  }
  // Waits until `expected` frames came or none came for a while; the time of the last one.
  Clock::time_point waitQuiet(uint64_t expected) {
    uint64_t seen = frames;
    auto quietSince = Clock::now();
    while (frames < expected && Clock::now() - quietSince < 300ms) {
      std::this_thread::sleep_for(1ms);
      if (frames != seen) {
        seen = frames;
        quietSince = Clock::now();
      }
    }
    return Clock::time_point(Clock::duration(lastNs.load()));
  }
};

// A started TAP interface of the bench's own, on the shared bridge: the network's end.
struct TapPeer {
  platform::Vmnet& vmnet;
  os::SerialQueue queue{"bench.tap-peer"};
  platform::Interface* iface = nullptr;
  uint64_t maxPacket = 0;

  explicit TapPeer(platform::Vmnet& v) : vmnet(v) {
    os::Semaphore started;
    platform::StartParameters p;
    iface = vmnet.startInterface(p, queue, [&](platform::Status status, auto reported) {
      if (status == platform::kSuccess && reported) maxPacket = reported->maxPacketSize;
      started.signal();
    });
    started.wait();
    if (maxPacket == 0) {
      std::fprintf(stderr, "bench: no TAP interface\n");
      std::exit(1);
    }
  }
  ~TapPeer() {
    os::Semaphore stopped;
    vmnet.stopInterface(iface, queue, [&](platform::Status) { stopped.signal(); });
    stopped.wait();
  }
  // Writes the frames, never more than kTapWindow ahead of what has arrived at the far end: a
  // TAP device queues only 500 frames and drops the rest, which would measure the drops.
  void send(const std::vector<uint8_t>& frame, uint64_t frames,
            const std::atomic<uint64_t>& arrived) {
    platform::PacketDescriptor packet;
    packet.buffer = const_cast<uint8_t*>(frame.data());
    packet.size = packet.bufferLength = frame.size();
    for (uint64_t i = 0; i < frames; ++i) {
      auto since = Clock::now();
      while (i >= arrived.load(std::memory_order_relaxed) + kTapWindow &&
             Clock::now() - since < 100ms) {
        std::this_thread::yield();
      }
      int count = 1;
      vmnet.write(iface, &packet, &count);
    }
  }
};

// A forwarding vmnet whose interfaces are the TAP backend's; owned by a Sessions.
struct SharedTap : platform::Vmnet {
  platform::Vmnet& tap;
  explicit SharedTap(platform::Vmnet& t) : tap(t) {}
  std::optional<std::vector<std::string>> sharedInterfaceList() override {
    return tap.sharedInterfaceList();
  }
  platform::Interface* startInterface(const platform::StartParameters& p, os::SerialQueue q,
                                      platform::StartCompletion c) override {
    return tap.startInterface(p, std::move(q), std::move(c));
  }
  platform::Status setEventCallback(platform::Interface* i, uint32_t m,
                                    std::optional<os::SerialQueue> q,
                                    platform::EventHandler h) override {
    return tap.setEventCallback(i, m, std::move(q), std::move(h));
  }
  platform::Status read(platform::Interface* i, platform::PacketDescriptor* p, int* c) override {
    return tap.read(i, p, c);
  }
  platform::Status write(platform::Interface* i, platform::PacketDescriptor* p, int* c) override {
    return tap.write(i, p, c);
  }
  platform::Status stopInterface(platform::Interface* i, os::SerialQueue q,
                                 platform::StopCompletion c) override {
    return tap.stopInterface(i, std::move(q), std::move(c));
  }
};

// Raw TAP: one device writes, the bridge forwards, a second device reads.
Figure rawTap(platform::Vmnet& tap, size_t size, uint64_t frames) {
  TapPeer from(tap), to(tap);
  TapCounter counter(tap, to.iface, to.maxPacket);
  auto frame = testFrame(size, 3);
  auto start = Clock::now();
  from.send(frame, frames, counter.frames);
  auto last = counter.waitQuiet(frames);
  return figure(counter.frames, size, last - start, lostOf(frames, counter.frames));
}

// The relay's calls without the relay, network to engine: the read loop on a second device
// writes each frame with one writev into a socket that the engine drains.
Figure rawTapToEngine(platform::Vmnet& tap, size_t size, uint64_t frames) {
  TapPeer from(tap), to(tap);
  auto [daemon, engine] = rawPair();
  TapCounter counter(tap, to.iface, to.maxPacket, [daemon = daemon](const uint8_t* f, size_t n) {
    uint8_t header[kLengthBytes];
    encodeLength(static_cast<uint32_t>(n), header);
    iovec parts[2] = {{header, kLengthBytes}, {const_cast<uint8_t*>(f), n}};
    ssize_t w = ::writev(daemon, parts, 2);
    if (w == static_cast<ssize_t>(n + kLengthBytes)) return;
    auto copy = framedCopy(f, n);
    size_t done = w > 0 ? static_cast<size_t>(w) : 0;
    writeAll(daemon, copy.data() + done, copy.size() - done);
  });
  const uint64_t total = frames * (size + kLengthBytes);
  DrainResult got;
  auto start = Clock::now();
  std::atomic<uint64_t> arrived{0};
  std::thread reader([&, engine = engine] {
    got = drain(engine, total, [&](uint64_t bytes) { arrived = bytes / (size + kLengthBytes); });
  });
  from.send(testFrame(size, 4), frames, arrived);
  reader.join();
  ::close(daemon);
  ::close(engine);
  uint64_t received = got.bytes / (size + kLengthBytes);
  return figure(received, size, got.last - start, lostOf(frames, received));
}

// Engine to network: the exact reads of length and frame, then one write to a device whose
// frames a second device of the bridge counts.
Figure rawEngineToTap(platform::Vmnet& tap, size_t size, uint64_t frames) {
  TapPeer from(tap), to(tap);
  TapCounter counter(tap, to.iface, to.maxPacket);
  auto [daemon, engine] = rawPair();
  auto bytes = engineBatch(size);
  uint64_t total = (frames + 63) / 64 * 64;
  auto start = Clock::now();
  std::thread relay([&, daemon = daemon] {
    std::vector<uint8_t> frame(from.maxPacket);
    uint8_t header[kLengthBytes];
    for (uint64_t i = 0; i < total; ++i) {
      if (!exactReadRaw(daemon, header, kLengthBytes)) return;
      uint32_t length = decodeLength(header);
      if (!exactReadRaw(daemon, frame.data(), length)) return;
      platform::PacketDescriptor packet;
      packet.buffer = frame.data();
      packet.size = packet.bufferLength = length;
      int count = 1;
      tap.write(from.iface, &packet, &count);
    }
  });
  for (uint64_t sent = 0; sent < total; sent += 64) writeAll(engine, bytes.data(), bytes.size());
  relay.join();
  auto last = counter.waitQuiet(total);
  ::close(daemon);
  ::close(engine);
  return figure(counter.frames, size, last - start, lostOf(total, counter.frames));
}

Figure tapToGuest(platform::Vmnet& tap, size_t size, uint64_t frames) {
  Sessions run(std::make_unique<SharedTap>(tap), 1);
  TapPeer network(tap);
  auto& one = run.running[0];
  const uint64_t total = frames * (size + kLengthBytes);
  DrainResult got;
  auto start = Clock::now();
  std::atomic<uint64_t> arrived{0};
  std::thread reader([&] {
    got =
        drain(one.engine, total, [&](uint64_t bytes) { arrived = bytes / (size + kLengthBytes); });
  });
  network.send(testFrame(size, 4), frames, arrived);
  reader.join();
  uint64_t received = got.bytes / (size + kLengthBytes);
  return figure(received, size, got.last - start, lostOf(frames, received));
}

Figure tapFromGuest(platform::Vmnet& tap, size_t size, uint64_t frames) {
  Sessions run(std::make_unique<SharedTap>(tap), 1);
  TapPeer network(tap);
  TapCounter counter(tap, network.iface, network.maxPacket);
  auto& one = run.running[0];
  auto bytes = engineBatch(size);
  uint64_t total = (frames + 63) / 64 * 64;
  auto start = Clock::now();
  for (uint64_t sent = 0; sent < total; sent += 64)
    writeAll(one.engine, bytes.data(), bytes.size());
  auto last = counter.waitQuiet(total);
  return figure(counter.frames, size, last - start, lostOf(total, counter.frames));
}

// ---- Printing

void header(const char* title) {
  std::printf("\n%-40s %12s %8s %8s %10s\n", title, "frames/s", "Gbit/s", "of raw", "lost");
}

void row(const std::string& name, const Figure& f, const Figure* raw = nullptr) {
  std::printf("%-40s %12.0f %8.2f", name.c_str(), f.framesPerSecond, f.gbits);
  if (raw) {
    std::printf(" %8.2f", f.framesPerSecond / raw->framesPerSecond);
  } else {
    std::printf(" %8s", "");
  }
  if (f.lost) std::printf(" %10llu", static_cast<unsigned long long>(f.lost));
  std::printf("\n");
  std::fflush(stdout);
}

// Runs the measurements in turn, `times` times, and prints the median of each; the ratios are of
// the relay (the last) to the reference (the one before it).
std::vector<Figure> compare(
    const std::vector<std::pair<std::string, std::function<Figure()>>>& rows, int times = kRuns) {
  std::vector<std::vector<Figure>> runs(rows.size());
  for (int i = 0; i < times; ++i)
    for (size_t r = 0; r < rows.size(); ++r) runs[r].push_back(rows[r].second());
  std::vector<Figure> medians;
  for (auto& r : runs) medians.push_back(median(r));
  for (size_t r = 0; r < rows.size(); ++r) {
    bool relay = r + 1 == rows.size();
    row(rows[r].first, medians[r], relay ? &medians[r - 1] : nullptr);
  }
  return medians;
}

uint64_t framesFor(size_t size) {
  return size == 64 ? 100'000 : 60'000;
}

}  // namespace

int main(int argc, char** argv) {
  // Namespaces must come before the first thread.
  std::string why;
  bool tap = tavik::testing::enterPrivateNamespaces(&why);
  ::signal(SIGPIPE, SIG_IGN);
  // The relay logs each session's start and end; only the figures go to standard output.
  // Arguments: -v keeps the log lines; "one", "many" or "tap" runs only that part.
  bool verbose = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-v") {
      verbose = true;
    } else {
      only = a;
    }
  }
  auto part = [&](const char* name) { return only.empty() || only == name; };
  if (!verbose) std::freopen("/dev/null", "w", stderr);

  std::printf("machine: %u cores; each figure the median of %d runs (%d for sessions at once)\n",
              std::thread::hardware_concurrency(), kRuns, kManyRuns);

  if (part("one")) {
    header("one session, in-process vmnet");
    for (size_t size : {64, 1514}) {
      uint64_t n = framesFor(size);
      std::string s = std::to_string(size) + " B";
      compare({{"raw to guest, unpaced, " + s, [&] { return rawToGuest(size, n, Pacing::kNone); }},
               {"raw to guest, " + s, [&] { return rawToGuest(size, n); }},
               {"relay to guest, " + s, [&] { return relayToGuest(1, size, n); }}});
      compare({{"raw from guest, " + s, [&] { return rawFromGuest(size, n); }},
               {"relay from guest, " + s, [&] { return relayFromGuest(1, size, n); }}});
    }
  }

  if (part("many")) {
    header("sessions at once, in-process vmnet");
    for (bool toGuest : {true, false}) {
      for (size_t size : {64, 1514}) {
        std::vector<Figure> single;
        for (int count : {1, 4, 16}) {
          uint64_t n = framesFor(size) / 2;
          std::string what = std::string(toGuest ? "to guest, " : "from guest, ") +
                             std::to_string(size) + " B, " + std::to_string(count) + " at once";
          auto figures = compare(
              {{"raw " + what, [&] { return rawAggregate(toGuest, count, size, n); }},
               {"relay " + what,
                [&] {
                  return toGuest ? relayToGuest(count, size, n) : relayFromGuest(count, size, n);
                }}},
              kManyRuns);
          if (count == 1) {
            single = figures;
          } else {
            std::printf("%-40s raw %.1f x one, relay %.1f x one\n", "",
                        figures[0].framesPerSecond / single[0].framesPerSecond,
                        figures[1].framesPerSecond / single[1].framesPerSecond);
          }
        }
      }
    }
  }

  if (!part("tap")) return 0;
  if (!tap) {
    std::printf("\nTAP backend: skipped (%s)\n", why.c_str());
    return 0;
  }
  auto tapVmnet = platform::makeTapVmnet();
  header("one session, TAP backend");
  for (size_t size : {64, 1514}) {
    uint64_t n = framesFor(size);
    std::string s = std::to_string(size) + " B";
    compare({{"raw TAP write to TAP read, " + s, [&] { return rawTap(*tapVmnet, size, n); }},
             {"raw TAP read + writev, " + s, [&] { return rawTapToEngine(*tapVmnet, size, n); }},
             {"relay TAP to guest, " + s, [&] { return tapToGuest(*tapVmnet, size, n); }}});
    compare({{"raw reads + TAP write, " + s, [&] { return rawEngineToTap(*tapVmnet, size, n); }},
             {"relay TAP from guest, " + s, [&] { return tapFromGuest(*tapVmnet, size, n); }}});
  }
}
