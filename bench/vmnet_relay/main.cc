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
// Each family is a file of its own here (in_process, tap, flood, paced); they share the harness
// (figures, CPU accounting, printing, the engine side), the sessions under test and the references.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "harness/namespaces.h"
#include "vmnet/platform/tap_vmnet.h"
#include "vmnet_relay/families.h"
#include "vmnet_relay/harness.h"
#include "vmnet_relay/sessions.h"

using namespace tavik::vmnet::bench;
namespace platform = tavik::vmnet::platform;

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

  if (part("socket")) runInProcess();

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

  if (part("tap") || only == "tap64") runTap(*ring, *plain, only == "tap64");
  if (part("flood")) runFlood(*ring);
  if (part("paced")) runPaced(*ring, *plain);
}
