// In process: the relay over an in-memory vmnet that costs nearly nothing, against a bare socket
// pair moving the same bytes in 64-frame blocks, one call per block.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "vmnet/engine_frame.h"
#include "vmnet/platform/fake_vmnet.h"
#include "vmnet_relay/families.h"
#include "vmnet_relay/references.h"
#include "vmnet_relay/sessions.h"

namespace tavik::vmnet::bench {

namespace {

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

}  // namespace

void runInProcess() {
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

}  // namespace tavik::vmnet::bench
