// Overload: a flood of broadcast frames from four writers, unpaced, onto the bridge of 1, 4 or 8
// sessions at once, with their engines draining; delivered and dropped frames against the knee
// (what the same sessions deliver of frames already waiting, with no drop), and against what the
// writers offered: where they offer less than the knee the flood is no overload, and delivered of
// offered tells what the relay lost.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vmnet_relay/families.h"
#include "vmnet_relay/sessions.h"

using namespace std::chrono_literals;

namespace tavik::vmnet::bench {

namespace {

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

}  // namespace

void runFlood(platform::Vmnet& ring) {
  header("flood to guest, TAP backend, io_uring");
  for (size_t size : {64, 1514}) {
    for (int count : {1, 4, 8}) {
      std::string what = std::to_string(count) + (count == 1 ? " session, " : " sessions, ") +
                         std::to_string(size) + " B";
      uint64_t n = framesFor(size) / static_cast<uint64_t>(count);
      compare({{"knee, frames waiting, " + what,
                [&] { return relayTapToGuest(ring, ring, count, size, n); }},
               {"flood, " + std::to_string(kFloodWriters) + " writers unpaced, " + what,
                [&] { return floodToGuest(ring, ring, count, size, 1000ms); }}},
              kFloodRuns);
    }
  }
}

}  // namespace tavik::vmnet::bench
