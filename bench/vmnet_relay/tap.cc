// One session on the TAP backend (real devices on a bridge), against a raw TAP reader or writer
// making one call per frame with no socket at all. To guest, the frames wait in the TAP device's
// queue (made long enough) before the clock starts, so neither side waits for the supply; from
// guest, the engine writes unpaced and the relay writes to a device whose only peer on the bridge
// is a sink, against a write per frame and against the same frames written 64 to an io_uring
// submission. Also a QEMU-like engine (a writev per frame), an engine that never sleeps, and the
// relay from guest onto a port without its guard (the nftables filter a shared session gets).
#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vmnet/engine_frame.h"
#include "vmnet_relay/families.h"
#include "vmnet_relay/references.h"
#include "vmnet_relay/sessions.h"

using namespace std::chrono_literals;

namespace tavik::vmnet::bench {

Figure relayTapToGuest(platform::Vmnet& tap, platform::Vmnet& writer, int count, size_t size,
                       uint64_t frames, DrainStyle style) {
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

namespace {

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

// The TAP backend with no guard on its shared ports: starts that name no MAC, for the guard's
// cost against the same relay without it.
class UnguardedVmnet final : public platform::Vmnet {
 public:
  explicit UnguardedVmnet(platform::Vmnet& inner) : inner_(inner) {}
  std::optional<std::vector<std::string>> sharedInterfaceList() override {
    return inner_.sharedInterfaceList();
  }
  platform::Interface* startInterface(const platform::StartParameters& parameters,
                                      os::SerialQueue queue,
                                      platform::StartCompletion completion) override {
    platform::StartParameters unguarded = parameters;
    unguarded.mac.reset();
    return inner_.startInterface(unguarded, std::move(queue), std::move(completion));
  }
  platform::Status setEventCallback(platform::Interface* i, uint32_t mask,
                                    std::optional<os::SerialQueue> queue,
                                    platform::EventHandler handler) override {
    return inner_.setEventCallback(i, mask, std::move(queue), std::move(handler));
  }
  platform::Status read(platform::Interface* i, platform::PacketDescriptor* p, int* n) override {
    return inner_.read(i, p, n);
  }
  platform::Status write(platform::Interface* i, platform::PacketDescriptor* p, int* n) override {
    return inner_.write(i, p, n);
  }
  uint64_t droppedFrames(platform::Interface* i, platform::CountAge age) override {
    return inner_.droppedFrames(i, age);
  }
  platform::Status stopInterface(platform::Interface* i, os::SerialQueue queue,
                                 platform::StopCompletion completion) override {
    return inner_.stopInterface(i, std::move(queue), std::move(completion));
  }

 private:
  platform::Vmnet& inner_;
};

}  // namespace

void runTap(platform::Vmnet& ring, platform::Vmnet& plain, bool only64) {
  header("one session, TAP backend");
  // The sessions' ports pass only their MAC's frames and addresses; the same relay without that.
  UnguardedVmnet unguarded(ring);
  for (size_t size : {64, 1514}) {
    if (only64 && size != 64) continue;
    uint64_t n = framesFor(size);
    std::string s = std::to_string(size) + " B";
    compare(
        {{"raw TAP read, a call per frame, " + s, [&] { return rawTapRead(plain, ring, size, n); }},
         {"backend read alone, io_uring, 64 a call, " + s,
          [&] { return rawTapRead(ring, ring, size, n, 64); }},
         {"relay to guest, io_uring, " + s,
          [&] { return relayTapToGuest(ring, ring, 1, size, n); }},
         {"relay to guest, plain, " + s, [&] { return relayTapToGuest(plain, ring, 1, size, n); }},
         {"relay to guest, io_uring, engine spins, " + s,
          [&] { return relayTapToGuest(ring, ring, 1, size, n, DrainStyle::kSpin); }}});
    compare({{"raw TAP write, a call per frame, " + s, [&] { return rawTapWrite(plain, size, n); }},
             {"raw TAP write, io_uring, 64 a call, " + s,
              [&] { return rawTapRingWrite(plain, size, n); }},
             {"relay from guest, io_uring, " + s,
              [&] { return relayTapFromGuest(ring, plain, size, n, EngineStyle::kBlocks); }},
             {"relay from guest, io_uring, no port guard, " + s,
              [&] { return relayTapFromGuest(unguarded, plain, size, n, EngineStyle::kBlocks); }},
             {"relay from guest, plain, " + s,
              [&] { return relayTapFromGuest(plain, plain, size, n, EngineStyle::kBlocks); }},
             {"relay from guest, QEMU-like engine, " + s, [&] {
                return relayTapFromGuest(ring, plain, size, n, EngineStyle::kWritevPerFrame);
              }}});
  }
}

}  // namespace tavik::vmnet::bench
