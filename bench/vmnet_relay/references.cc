/*
 * Drives bare sockets and TAP devices directly and turns the results into figures. The unpaced
 * functions move a fixed number of frames and time them. The paced ones hold a rate for a given
 * length, raise `stop`, join their threads and only then read the CPU counters those threads fill.
 * SimpleRelay links a TAP device to a socket pair with a thread each way; end() must run before it
 * is destroyed, and needs another peer on the bridge to wake it.
 */
#include "vmnet_relay/references.h"

#include <fcntl.h>
#include <liburing.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "simple_relay.h"
#include "vmnet/engine_frame.h"
#include "vmnet/platform/tap_vmnet.h"
#include "vmnet_relay/sessions.h"

using namespace std::chrono_literals;

namespace tavik::vmnet::bench {

namespace {

// Reference (b) for one session (simple_relay.h), on a socket pair.
struct SimpleRelay {
  TapPeer tap;
  int relaySide = -1, engine = -1;
  std::atomic<uint64_t> toGuest{0}, fromGuest{0}, cpu{0};
  std::thread toGuestThread, fromGuestThread;
  // `stop` alone cannot reach a thread blocked in its TAP read, so end() watches this second flag
  // to know when it may stop sending wake-up frames.
  std::atomic<bool> stop{false}, toGuestEnded{false};

  explicit SimpleRelay(platform::Vmnet& plain) : tap(plain) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    relaySide = fds[0];
    engine = fds[1];
    setBuffers(relaySide);
    setBuffers(engine);
    ::fcntl(engine, F_SETFL, ::fcntl(engine, F_GETFL) | O_NONBLOCK);
    // Both threads share this descriptor. O_NONBLOCK is cleared on it so that a read or write
    // sleeps in the kernel until it can go on.
    int fd = platform::tapDescriptorOf(tap.iface);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    toGuestThread = benchThread("bench.simple", [this, fd] {
      ThreadCpu counted(cpu);
      simpleDeviceToEngine(fd, relaySide, tap.maxPacket, toGuest, stop);
      toGuestEnded = true;
    });
    fromGuestThread = benchThread("bench.simple", [this, fd] {
      ThreadCpu counted(cpu);
      simpleEngineToDevice(relaySide, fd, fromGuest);
    });
  }
  // Ends both threads: the socket's end wakes the one, frames from `wake` on the bridge the other.
  void end(TapPeer& wake) {
    // Set before any wake-up frame is sent, so that the thread finds it raised when its read
    // returns, rather than going back to sleep.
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

}  // namespace

Figure bareSocket(size_t size, uint64_t frames) {
  auto [a, b] = socketPair();
  const uint64_t total = frames * (kLengthBytes + size);
  auto start = Clock::now();
  DrainResult got;
  // The reader starts first because the sender could otherwise fill the socket's buffer and wait.
  // `b = b` makes a copy, as C++17 lets no lambda capture a structured binding itself.
  std::thread reader = benchThread("bench.engine", [&, b = b] { got = drain(b, total); });
  engineSend(a, size, frames, EngineStyle::kBlocks);
  reader.join();
  ::close(a);
  ::close(b);
  return figure(got.bytes / (kLengthBytes + size), size, got.last - start);
}

Figure rawTapRead(platform::Vmnet& reader, platform::Vmnet& writer, size_t size, uint64_t frames,
                  int batch) {
  TapPeer to(reader);
  // Frames for a TAP device wait in its transmit queue, and those beyond its length are dropped.
  // All are sent before the first read here, so the queue must hold them, with 1000 places over
  // for other traffic.
  setQueueLength(to.port, frames + 1000);
  TapPeer from(writer);
  from.send(testFrame(size, 3), frames);
  std::this_thread::sleep_for(100ms);  // the bridge has forwarded them all by now
  // One slice of maxPacket bytes for each packet of a batch. `packets` has 64 entries, so `batch`
  // must be from 1 to 64.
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
    // Byte 12 is the first of the EtherType, after two addresses of 6 bytes. Test frames are told
    // by 0x88 there; ARP (0x0806) or IPv6 (0x86DD) traffic of the bridge is read but not counted.
    for (int k = 0; k < count; ++k) got += packets[k].buffer[12] == 0x88 ? 1 : 0;
  }
  return figure(got, size, Clock::now() - start);
}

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
    // 100 frames make rounds of 64 and 36. No round exceeds the ring's 64 entries, and each is
    // submitted and waited for before the next, so every write finds a free entry.
    unsigned n = static_cast<unsigned>(std::min<uint64_t>(64, frames - i));
    for (unsigned k = 0; k < n; ++k)
      io_uring_prep_write(io_uring_get_sqe(&ring), fd, frame.data(), static_cast<unsigned>(size),
                          0);
    if (io_uring_submit_and_wait(&ring, n) < 0) break;
    unsigned head, seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring, head, cqe) {
      // `res` is the number of bytes written or a negative errno, so only a whole frame counts as
      // taken.
      if (cqe->res == static_cast<int>(size)) ++taken;
      ++seen;
    }
    // The loop above only looks at the completions. Left in the queue, they would be counted again
    // in the next round.
    io_uring_cq_advance(&ring, seen);
  }
  Figure f = figure(taken, size, Clock::now() - start);
  f.cpuNsPerFrame =
      static_cast<double>(processCpuNs() - cpu) / static_cast<double>(std::max<uint64_t>(taken, 1));
  io_uring_queue_exit(&ring);
  return f;
}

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
      // Due times count from `begin`, not from the frame before, so delays do not add up: at a
      // rate of 1000, frame 250 is due after 250 ms. A late writer catches up, since sleeping
      // until a past time returns at once.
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
  // Read before relay.end(), whose wake-up frames could pass through the relay and add to the
  // count.
  uint64_t delivered = relay.toGuest;
  auto took = Clock::now() - start;
  relay.end(from);
  engine.join();
  return pacedFigure(delivered, size, took, relay.cpu);
}

Figure pacedSimpleFromGuest(platform::Vmnet& plain, size_t size, double rate,
                            std::chrono::milliseconds length) {
  // Takes the relay's frames on the bridge, and at the end sends those that wake it.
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

}  // namespace tavik::vmnet::bench
