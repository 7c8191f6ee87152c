// Live traffic ("paced"), both ways: one frame at a time at 20 k and 200 k frames a second, for
// the CPU time each wake-up costs, against (a) a raw TAP reader or writer (one thread, a poll and
// a call per frame, no socket) and (b) the simplest relay a peer would write (two threads per
// session, blocking reads and writes, no queue), whose CPU time is that of its own threads. To
// guest, also with an engine that spins: the part of the relay's cost that is the engine's
// wake-up, which every relay to a sleeping engine pays.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "vmnet_relay/families.h"
#include "vmnet_relay/references.h"
#include "vmnet_relay/sessions.h"

using namespace std::chrono_literals;

namespace tavik::vmnet::bench {

namespace {

Figure pacedToGuest(platform::Vmnet& tap, platform::Vmnet& writer, size_t size, double rate,
                    std::chrono::milliseconds length, DrainStyle style = DrainStyle::kPoll) {
  TapSessions sessions(tap, 1);
  Sessions& run = *sessions.run;
  TapPeer from(writer);
  std::atomic<bool> stop{false};
  uint64_t cpu = daemonCpuNs();
  uint64_t early = run.toGuest();
  std::thread engine =
      benchThread("bench.engine", [&] { drain(run.running[0].engine, UINT64_MAX, &stop, style); });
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

}  // namespace

void runPaced(platform::Vmnet& ring, platform::Vmnet& plain) {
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
                   [&] { return pacedRawRead(plain, size, rate, 500ms); }},
                  {"to guest, (b) simplest relay, " + what,
                   [&] { return pacedSimpleToGuest(plain, size, rate, 500ms); }},
                  {"to guest, relay, io_uring, " + what,
                   [&] { return pacedToGuest(ring, ring, size, rate, 500ms); }},
                  {"to guest, relay, plain, " + what,
                   [&] { return pacedToGuest(plain, ring, size, rate, 500ms); }},
                  // What the engine's wake-ups cost the relay: an engine that never sleeps is
                  // never woken by a write.
                  {"to guest, relay, engine spins, " + what,
                   [&] { return pacedToGuest(ring, ring, size, rate, 500ms, DrainStyle::kSpin); }}};
        } else {
          rows = {{"from guest, (a) raw TAP writer, " + what,
                   [&] { return pacedRawWrite(plain, size, rate, 500ms); }},
                  {"from guest, (b) simplest relay, " + what,
                   [&] { return pacedSimpleFromGuest(plain, size, rate, 500ms); }},
                  {"from guest, relay, " + what,
                   [&] { return pacedFromGuest(ring, plain, size, rate, 500ms); }}};
        }
        pacedCompare(rows);
      }
    }
  }
}

}  // namespace tavik::vmnet::bench
