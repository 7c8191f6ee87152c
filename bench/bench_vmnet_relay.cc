// Relay throughput of one session on the fake vmnet (the relay's own cost), next to the limit of
// this machine: a raw Unix socket pair moving the same engine frames with the same calls.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "vmnet/engine_frame.h"
#include "vmnet/platform/fake_vmnet.h"
#include "vmnet/vmnet_router.h"
#include "vmnet/vmnet_sessions.h"

using namespace tavik;
using namespace tavik::vmnet;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kVm = "0f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d4e5f";

struct Figure {
  double framesPerSecond;
  double gbits;
};

Figure figure(uint64_t frames, size_t size, Clock::duration took) {
  double s = std::chrono::duration<double>(took).count();
  return {frames / s, frames * size * 8 / s / 1e9};
}

void drain(int fd, uint64_t bytes) {
  std::vector<char> buf(1 << 20);
  uint64_t got = 0;
  while (got < bytes) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) got += static_cast<uint64_t>(n);
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 300) == 0) return;  // quiet: dropped frames never come
    }
    if (n == 0) return;
  }
}

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// Raw limit, daemon to engine: one writev of length and frame per frame; the reader drains.
Figure rawToGuest(size_t size, uint64_t frames) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  int big = 1 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  std::thread reader([&] { drain(fds[1], frames * (size + 4)); });
  std::vector<uint8_t> frame(size, 1);
  uint8_t header[4];
  encodeLength(static_cast<uint32_t>(size), header);
  auto start = Clock::now();
  for (uint64_t i = 0; i < frames; ++i) {
    iovec parts[2] = {{header, 4}, {frame.data(), size}};
    ::writev(fds[0], parts, 2);
  }
  reader.join();
  auto took = Clock::now() - start;
  ::close(fds[0]);
  ::close(fds[1]);
  return figure(frames, size, took);
}

// Raw limit, engine to daemon: the engine writes frames; the reader reads length then frame.
Figure rawFromGuest(size_t size, uint64_t frames) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 64; ++i) {
    auto f = framedCopy(std::vector<uint8_t>(size, 2).data(), size);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  std::thread writer([&] {
    for (uint64_t sent = 0; sent < frames; sent += 64) ::write(fds[0], bytes.data(), bytes.size());
  });
  std::vector<uint8_t> buffer(size);
  auto start = Clock::now();
  uint64_t total = (frames + 63) / 64 * 64;
  for (uint64_t i = 0; i < total; ++i) {
    uint8_t header[4];
    ::read(fds[1], header, 4);
    size_t want = decodeLength(header), got = 0;
    while (got < want) got += static_cast<size_t>(::read(fds[1], buffer.data() + got, want - got));
  }
  auto took = Clock::now() - start;
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return figure(total, size, took);
}

struct Harness {
  os::SerialQueue service{"bench.service"};
  SessionRegistry registry{service};
  platform::FakeVmnet vmnet;
  platform::FakeHostInterfaces hosts;
  std::string dir;
  std::unique_ptr<VmnetSessions> sessions;
  std::unique_ptr<VmnetRouter> router;
  int engine = -1;
  std::shared_ptr<TavikVmnetSession> session;

  Harness() {
    char name[] = "/tmp/tavik-bench-XXXXXX";
    dir = ::mkdtemp(name);
    SessionConfig config;
    config.socketDirectory = dir;
    vmnet.keepWritten(false);
    sessions = std::make_unique<VmnetSessions>(registry, vmnet, hosts, config);
    router = std::make_unique<VmnetRouter>(*sessions);
    Json reply;
    service.sync([&] {
      reply = router->handle(
          {{"op", "vmnet.start"}, {"id", kVm}, {"mode", "shared"}, {"mac", "02:00:00:00:00:01"}},
          ::geteuid());
    });
    engine = connectTo(reply["socket"].get<std::string>());
    int big = 1 << 20;
    setsockopt(engine, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(engine, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    while (!(session = findSession()) || !session->connected)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::shared_ptr<TavikVmnetSession> findSession() {
    std::shared_ptr<TavikVmnetSession> s;
    service.sync([&] { s = registry.find(kVm); });
    return s;
  }
  ~Harness() {
    service.sync([&] { sessions->teardown(session, "bench over"); });
    ::close(engine);
    while (sessions->engineThreads() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string rm = "rm -rf " + dir;
    (void)!std::system(rm.c_str());
  }
};

Figure relayToGuest(size_t size, uint64_t frames) {
  Harness h;
  auto* interface = h.vmnet.interface(1);
  std::thread reader([&] { drain(h.engine, frames * (size + 4)); });
  std::vector<std::vector<uint8_t>> batch(4096, std::vector<uint8_t>(size, 3));
  auto start = Clock::now();
  uint64_t delivered = 0;
  while (delivered < frames) {
    // Deliver no faster than the engine reads: the relay would drop the rest.
    while (h.session->toGuest + h.session->toGuestDropped + 4096 * 2 < delivered + 4096) {
      std::this_thread::yield();
    }
    h.vmnet.deliver(interface, batch);
    delivered += batch.size();
  }
  reader.join();
  auto took =
      Clock::now() - start -
      (h.session->toGuestDropped ? std::chrono::milliseconds(300) : std::chrono::milliseconds(0));
  uint64_t dropped = h.session->toGuestDropped;
  if (dropped) std::printf("   (%llu dropped)\n", static_cast<unsigned long long>(dropped));
  return figure(frames - dropped, size, took);
}

Figure relayFromGuest(size_t size, uint64_t frames) {
  Harness h;
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 64; ++i) {
    auto f = framedCopy(std::vector<uint8_t>(size, 2).data(), size);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  uint64_t total = (frames + 63) / 64 * 64;
  auto start = Clock::now();
  for (uint64_t sent = 0; sent < total; sent += 64) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::write(h.engine, bytes.data() + at, bytes.size() - at);
      if (n > 0) at += static_cast<size_t>(n);
    }
  }
  while (h.vmnet.writesTaken() < total) std::this_thread::yield();
  return figure(total, size, Clock::now() - start);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("%-34s %14s %10s %8s\n", "one session, fake vmnet", "frames/s", "Gbit/s", "of raw");
  for (size_t size : {64, 1514}) {
    uint64_t frames = size == 64 ? 2'000'000 : 1'000'000;
    Figure rawTo = rawToGuest(size, frames), relayTo = relayToGuest(size, frames);
    Figure rawFrom = rawFromGuest(size, frames), relayFrom = relayFromGuest(size, frames);
    std::printf("%-34s %14.0f %10.2f\n",
                ("raw socket to guest, " + std::to_string(size) + " B").c_str(),
                rawTo.framesPerSecond, rawTo.gbits);
    std::printf("%-34s %14.0f %10.2f %8.2f\n",
                ("relay to guest, " + std::to_string(size) + " B").c_str(), relayTo.framesPerSecond,
                relayTo.gbits, relayTo.framesPerSecond / rawTo.framesPerSecond);
    std::printf("%-34s %14.0f %10.2f\n",
                ("raw socket from guest, " + std::to_string(size) + " B").c_str(),
                rawFrom.framesPerSecond, rawFrom.gbits);
    std::printf("%-34s %14.0f %10.2f %8.2f\n",
                ("relay from guest, " + std::to_string(size) + " B").c_str(),
                relayFrom.framesPerSecond, relayFrom.gbits,
                relayFrom.framesPerSecond / rawFrom.framesPerSecond);
  }
}
