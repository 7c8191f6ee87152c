// The TAP backend on real TAP devices and a bridge inside the test's private network namespace:
// batches of frames go out of one interface and come in on another, both with the io_uring and
// with plain reads (writes are plain either way).
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "harness/client.h"
#include "harness/namespaces.h"
#include "os/semaphore.h"
#include "vmnet/platform/tap_vmnet.h"

namespace tavik::vmnet::platform {
namespace {

using namespace std::chrono_literals;
using Frame = std::vector<uint8_t>;

// A broadcast frame of a local experimental EtherType, numbered in bytes 14 to 17.
Frame numbered(uint32_t n, size_t size) {
  Frame f(size, 0x5a);
  const uint8_t head[14] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 0x01, 0x88, 0xb5};
  std::memcpy(f.data(), head, sizeof head);
  std::memcpy(f.data() + 14, &n, 4);
  return f;
}

using tavik::testing::eventually;

// One interface of the backend, started on the shared bridge, with the frames of the test's
// EtherType that its handler has read. `perEvent` bounds the frames read per event (0: read
// until the device is empty).
struct Port {
  Vmnet& vmnet;
  os::SerialQueue queue{"test.tap"};
  Interface* iface = nullptr;
  uint64_t maxPacket = 0;
  std::mutex mutex;
  std::vector<Frame> frames;
  std::atomic<int> events{0};
  int perEvent = 0;

  explicit Port(Vmnet& v) : vmnet(v) {
    os::Semaphore started;
    iface = vmnet.startInterface({}, queue, [&](Status status, auto reported) {
      if (status == kSuccess && reported) maxPacket = reported->maxPacketSize;
      started.signal();
    });
    started.wait();
  }
  ~Port() {
    vmnet.setEventCallback(iface, 0, std::nullopt, nullptr);
    os::Semaphore stopped;
    if (vmnet.stopInterface(iface, queue, [&](Status) { stopped.signal(); }) == kSuccess) {
      stopped.wait();
    }
  }
  Status listen() {
    return vmnet.setEventCallback(iface, kPacketsAvailable, queue, [this](uint32_t) {
      ++events;
      readSome(perEvent);
    });
  }
  // Reads batches until one is not full, or `limit` frames (0: no limit); the frames read.
  int readSome(int limit) {
    std::vector<uint8_t> buffer(64 * maxPacket);
    PacketDescriptor packets[64];
    int total = 0;
    for (;;) {
      int want = limit > 0 ? std::min(64, limit - total) : 64;
      for (int k = 0; k < want; ++k) {
        packets[k] = {};
        packets[k].buffer = buffer.data() + static_cast<size_t>(k) * maxPacket;
        packets[k].bufferLength = packets[k].size = maxPacket;
      }
      int count = want;
      if (vmnet.read(iface, packets, &count) != kSuccess) return total;
      std::lock_guard lock(mutex);
      for (int k = 0; k < count; ++k) {
        if (packets[k].size >= 14 && packets[k].buffer[12] == 0x88) {
          frames.emplace_back(packets[k].buffer, packets[k].buffer + packets[k].size);
        }
      }
      total += count;
      if (count != want || (limit > 0 && total >= limit)) return total;
    }
  }
  size_t received() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

class TapVmnetTest : public ::testing::TestWithParam<TapIo> {
 protected:
  void SetUp() override {
    TAVIK_REQUIRE_NAMESPACES();
    // No IPv6 in the namespace: the kernel's own neighbour discovery stays off the devices.
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << 1;
    std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << 1;
    vmnet_ = makeTapVmnet(kSharedBridgeName, GetParam());
  }
  // Skips the case when the kernel gives no ring (io_uring disabled or absent).
  void expectIo(Interface* iface) {
    if (GetParam() == TapIo::kRing && tapIoOf(iface) != TapIo::kRing) {
      GTEST_SKIP() << "the kernel gives no io_uring here";
    }
    EXPECT_EQ(tapIoOf(iface), GetParam());
  }
  std::unique_ptr<Vmnet> vmnet_;
};

TEST_P(TapVmnetTest, BatchesOfFramesArriveWholeAndInOrder) {
  Port from(*vmnet_), to(*vmnet_);
  ASSERT_GT(from.maxPacket, 0u);
  ASSERT_NO_FATAL_FAILURE(expectIo(from.iface));
  ASSERT_EQ(to.listen(), kSuccess);
  constexpr uint32_t kFrames = 256;  // within the 500 frames a TAP device queues
  std::vector<Frame> sent;
  for (uint32_t n = 0; n < kFrames; ++n) sent.push_back(numbered(n, n % 2 ? 1514 : 60));
  for (uint32_t at = 0; at < kFrames; at += 64) {
    PacketDescriptor packets[64];
    for (int k = 0; k < 64; ++k) {
      packets[k].buffer = sent[at + static_cast<uint32_t>(k)].data();
      packets[k].size = packets[k].bufferLength = sent[at + static_cast<uint32_t>(k)].size();
    }
    int count = 64;
    ASSERT_EQ(vmnet_->write(from.iface, packets, &count), kSuccess);
    EXPECT_EQ(count, 64);
  }
  ASSERT_TRUE(eventually([&] { return to.received() == kFrames; })) << to.received();
  std::lock_guard lock(to.mutex);
  EXPECT_EQ(to.frames, sent);
}

// Frames that wait before the first read: full batches (the first read alone, the ones after it
// through the ring where there is one) and a last one that finds the device empty half-way.
TEST_P(TapVmnetTest, FramesThatWaitAreReadInFullBatchesAndALastPartOne) {
  Port from(*vmnet_), to(*vmnet_);
  ASSERT_NO_FATAL_FAILURE(expectIo(from.iface));
  constexpr uint32_t kFrames = 200;  // three full batches and 8 frames
  std::vector<Frame> sent;
  for (uint32_t n = 0; n < kFrames; ++n) sent.push_back(numbered(n, 60 + n * 7 % 1455));
  for (const Frame& frame : sent) {
    PacketDescriptor packet;
    packet.buffer = const_cast<uint8_t*>(frame.data());
    packet.size = packet.bufferLength = frame.size();
    int count = 1;
    ASSERT_EQ(vmnet_->write(from.iface, &packet, &count), kSuccess);
  }
  // The bridge forwards them as they are written: with the first there, the rest follow at once.
  pollfd ready{tapDescriptorOf(to.iface), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  std::this_thread::sleep_for(100ms);
  to.readSome(0);
  std::lock_guard lock(to.mutex);
  EXPECT_EQ(to.frames, sent);
}

TEST_P(TapVmnetTest, OnlyTheFramesThatDoNotFitAreRefused) {
  Port from(*vmnet_), to(*vmnet_);
  ASSERT_NO_FATAL_FAILURE(expectIo(from.iface));
  ASSERT_EQ(to.listen(), kSuccess);
  std::vector<Frame> frames = {numbered(1, 60), numbered(2, from.maxPacket + 1), numbered(3, 60),
                               Frame(8, 0x5a), numbered(5, 1514)};
  PacketDescriptor packets[5];
  for (size_t k = 0; k < frames.size(); ++k) {
    packets[k].buffer = frames[k].data();
    packets[k].size = packets[k].bufferLength = frames[k].size();
  }
  // Too big for the interface, and too short for an Ethernet header.
  int count = 5;
  EXPECT_NE(vmnet_->write(from.iface, packets, &count), kSuccess);
  EXPECT_EQ(count, 3);
  ASSERT_TRUE(eventually([&] { return to.received() == 3; }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(to.mutex);
  EXPECT_EQ(to.frames, (std::vector<Frame>{frames[0], frames[2], frames[4]}));
}

TEST_P(TapVmnetTest, AfterAnEventTheNextWaitsUntilAReadFindsTheDeviceEmpty) {
  Port from(*vmnet_), to(*vmnet_);
  ASSERT_NO_FATAL_FAILURE(expectIo(from.iface));
  to.perEvent = 1;  // a reader that leaves frames waiting
  ASSERT_EQ(to.listen(), kSuccess);
  auto send = [&](uint32_t first, uint32_t n) {
    for (uint32_t i = first; i < first + n; ++i) {
      Frame f = numbered(i, 60);
      PacketDescriptor packet;
      packet.buffer = f.data();
      packet.size = packet.bufferLength = f.size();
      int count = 1;
      ASSERT_EQ(vmnet_->write(from.iface, &packet, &count), kSuccess);
    }
  };
  send(0, 10);
  ASSERT_TRUE(eventually([&] { return to.events >= 1; }));
  std::this_thread::sleep_for(200ms);
  // One event, one frame read; nine wait and call nobody.
  EXPECT_EQ(to.events, 1);
  EXPECT_EQ(to.received(), 1u);
  // The reader empties the device by itself; the next frame is an event again.
  to.queue.sync([&] { to.readSome(0); });
  EXPECT_EQ(to.received(), 10u);
  send(10, 1);
  ASSERT_TRUE(eventually([&] { return to.events >= 2; }));
  EXPECT_TRUE(eventually([&] { return to.received() == 11; }));
}

// At live rates a read takes one frame and stops: frames that were waiting behind it, and one
// that comes while the event is handled, each raise an event of their own; none is left behind.
TEST_P(TapVmnetTest, FramesLeftBehindByAOneFrameReadRaiseTheirOwnEvents) {
  Port from(*vmnet_), to(*vmnet_);
  ASSERT_NO_FATAL_FAILURE(expectIo(from.iface));
  ASSERT_EQ(to.listen(), kSuccess);
  auto send = [&](uint32_t n) {
    Frame f = numbered(n, 60);
    PacketDescriptor packet;
    packet.buffer = f.data();
    packet.size = packet.bufferLength = f.size();
    int count = 1;
    ASSERT_EQ(vmnet_->write(from.iface, &packet, &count), kSuccess);
  };
  send(0);  // live traffic: one frame at a time
  ASSERT_TRUE(eventually([&] { return to.received() == 1; }));
  // Three frames wait in the device before the next event runs.
  os::Semaphore gate;
  to.queue.async([&] { gate.wait(); });
  for (uint32_t n = 1; n <= 3; ++n) send(n);
  std::this_thread::sleep_for(100ms);
  gate.signal();
  ASSERT_TRUE(eventually([&] { return to.received() == 4; })) << to.received();
  EXPECT_GE(to.events, 4);  // one frame to an event
  // One that comes after the handler's read, before it returns.
  to.queue.sync([&] {
    to.readSome(0);
    send(4);
    pollfd ready{tapDescriptorOf(to.iface), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 5000), 1);
  });
  EXPECT_TRUE(eventually([&] { return to.received() == 5; })) << to.received();
  std::lock_guard lock(to.mutex);
  std::vector<Frame> sent;
  for (uint32_t n = 0; n < 5; ++n) sent.push_back(numbered(n, 60));
  EXPECT_EQ(to.frames, sent);
}

INSTANTIATE_TEST_SUITE_P(Io, TapVmnetTest, ::testing::Values(TapIo::kRing, TapIo::kPlain),
                         [](const auto& info) {
                           return std::string(info.param == TapIo::kRing ? "Ring" : "Plain");
                         });

}  // namespace
}  // namespace tavik::vmnet::platform
