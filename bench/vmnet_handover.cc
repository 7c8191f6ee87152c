// A hand-over session against its true limit: the same real guest (Debian's kernel and busybox
// with iperf3, a stock QEMU under TCG, one vCPU, run as the console user) on
//   hand-over  `-nic bridge,br=shared,helper=tavik-net-helper ...`: the daemon's device, handed to
//              QEMU, the kernel moving the frames;
//   QEMU's TAP `-netdev tap,ifname=...`: a TAP device of the test's own on the same bridge, which
//              QEMU opens itself (virtio-net header on, as QEMU sets it): the reference;
//   stream     a socket session of the daemon (`-netdev stream`), every frame relayed.
// iperf3 TCP both ways between a client on the host (the shared bridge's side) and the guest's
// server. The rounds interleave the three forms, one boot each, so that a change in the machine's
// load falls on all of them. The figures: Gbit/s, hand-over / QEMU's TAP (the goal: 0.95 or more
// each way), stream / QEMU's TAP, and the daemon's CPU while the hand-over session carries the
// traffic (the goal: none of it is the daemon's).
//
// Figures only: nothing here asserts anything about time. Runs as root inside private namespaces
// made at start; one line and nothing else where QEMU, the kernel, iperf3, dnsmasq or nft are
// missing.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "guest_iperf.h"
#include "harness/client.h"
#include "harness/console_requests.h"
#include "harness/daemon_process.h"
#include "harness/namespaces.h"
#include "net/net_guest.h"
#include "net/outside_network.h"

using namespace tavik;
using namespace tavik::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kVm = "6e2f3a4b-5c6d-4e7f-8091-a2b3c4d5e6f7";
constexpr const char* kMac = "02:54:00:65:43:22";
using bench::kIperf;
constexpr const char* kReferenceTap = "tvkref1";
constexpr int kSeconds = 5;  // of each iperf3 run
constexpr int kRounds = 2;

enum Form { kHandOver, kQemuTap, kStream, kForms };
constexpr const char* kFormNames[kForms] = {"hand-over", "QEMU's TAP", "stream session"};

struct Run {
  double gbits = 0;
  double daemonCores = 0;  // the daemon's CPU over the run, in cores
  double qemuCores = 0;
  std::string error;
};

Run iperf(const std::string& guest, bool reverse, pid_t daemon, pid_t qemu) {
  std::string command = bench::iperfCommand(guest, reverse, kSeconds);
  Run run;
  for (int attempt = 0; attempt < 2 && run.gbits == 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(1s);  // the server may still end the last test
    double daemonBefore = bench::cpuSeconds(daemon), qemuBefore = bench::cpuSeconds(qemu);
    auto begin = Clock::now();
    std::string report = shell(command);
    double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    run.daemonCores = (bench::cpuSeconds(daemon) - daemonBefore) / wall;
    run.qemuCores = (bench::cpuSeconds(qemu) - qemuBefore) / wall;
    run.gbits = bench::receivedGbits(report, &run.error);
  }
  return run;
}

// The reference's device: a TAP on the shared bridge that the console user may open by name, as
// an administrator would prepare one for QEMU's own `-netdev tap`. False when it cannot be made.
bool makeReferenceTap() {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq request{};
  std::strncpy(request.ifr_name, kReferenceTap, IFNAMSIZ - 1);
  request.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
  bool made = fd >= 0 && ::ioctl(fd, TUNSETIFF, &request) == 0 &&
              ::ioctl(fd, TUNSETOWNER, static_cast<unsigned long>(kConsoleUid)) == 0 &&
              ::ioctl(fd, TUNSETPERSIST, 1) == 0;
  if (fd >= 0) ::close(fd);
  return made &&
         shell(std::string("ip link set ") + kReferenceTap + " master tavik0 up").find("<status") ==
             std::string::npos;
}

// One boot of the guest on the form; the address it answers at; nullptr with the reason.
std::unique_ptr<NetGuest> bootOn(Form form, DaemonProcess& daemon, const std::string& address,
                                 std::string* guestAddress, std::string* why) {
  NetGuestOptions options;
  options.programs = {kIperf};
  std::string socket;
  if (form == kHandOver) {
    options.netdev =
        "bridge,br=shared,helper=" TAVIK_NET_HELPER " --id=" + std::string(kVm) + " --mac=" + kMac;
  } else if (form == kQemuTap) {
    options.netdev = std::string("tap,ifname=") + kReferenceTap + ",script=no,downscript=no";
  } else {
    if (startSharedSession(kVm, kMac)["ok"] != true) {
      *why = "no stream session: " + daemon.output();
      return nullptr;
    }
    socket = std::string("/var/run/tavik-vmnet/") + kVm + ".sock";
  }
  auto guest = NetGuest::boot(kConsoleUid, kMac, socket, why, options);
  if (!guest) return nullptr;
  if (form == kQemuTap) {
    // Not a session of the daemon's: no lease, so the address the same MAC was given before.
    GuestAnswer set = guest->run("ip addr add " + address + "/24 dev eth0");
    if (set.status != 0) {
      *why = "ip addr add: " + set.output;
      return nullptr;
    }
    *guestAddress = address;
  } else {
    GuestAnswer lease = guest->run(kGuestDhcp);
    *guestAddress = sharedLeaseAddress(lease.output);
    if (guestAddress->empty()) {
      *why = "no lease: " + lease.output + daemon.output();
      return nullptr;
    }
  }
  GuestAnswer server = guest->run("iperf3 -s -D");
  if (server.status != 0) {
    *why = "no iperf3 server in the guest: " + server.output;
    return nullptr;
  }
  std::string target = *guestAddress;
  if (!eventually(
          [&] {
            return shell("/bin/busybox ping -c 1 -W 1 " + target).find("<status") ==
                   std::string::npos;
          },
          20s)) {
    *why = "the guest does not answer at " + target;
    return nullptr;
  }
  return guest;
}

// The session of a form ends with its guest: a stream session is stopped, a hand-over session
// ends as its engine exits (and the next boot asks for it again).
void endSession(Form form, DaemonProcess& daemon) {
  if (form == kStream) {
    (void)request(compactText({{"v", 1}, {"op", "vmnet.stop"}, {"id", kVm}}), kConsoleUid);
  } else if (form == kHandOver) {
    static size_t ended = 0;
    const std::string line = std::string("vmnet ") + kVm + ": session ended (its engine exited)";
    auto count = [&] {
      size_t n = 0;
      std::string out = daemon.output();
      for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
      return n;
    };
    eventually([&] { return count() > ended; });
    ended = count();
  }
}

void print(const char* direction, Form form, const Run& r) {
  if (r.gbits == 0) {
    std::printf("  %-10s %-15s iperf3 failed: %s\n", direction, kFormNames[form], r.error.c_str());
    return;
  }
  std::printf("  %-10s %-15s %6.3f Gbit/s  daemon %5.1f %% of a core  QEMU %.2f cores\n", direction,
              kFormNames[form], r.gbits, 100 * r.daemonCores, r.qemuCores);
}

}  // namespace

int main() {
  std::string why = bench::guestBenchSkipReason();
  if (!why.empty()) {
    std::printf("bench_vmnet_handover: skipped: %s\n", why.c_str());
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  setConsoleUser(kConsoleUid);
  auto daemon = DaemonProcess::start();
  if (!daemon->waitForSocket(kClientSocket)) {
    std::printf("bench_vmnet_handover: the daemon did not start\n%s", daemon->output().c_str());
    return 1;
  }

  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf(
      "guest: Debian kernel under QEMU TCG, 1 vCPU, virtio-net; iperf3 TCP %d s per run, host "
      "client, guest server; machine %u cores, load %.1f\n",
      kSeconds, std::thread::hardware_concurrency(), load[0]);
  // Gbit/s by [form][direction], per round.
  std::vector<Run> runs[kForms][2];
  std::string address;  // the MAC's address on the shared network, from the first lease
  bool tapMade = false;
  for (int round = 0; round < kRounds; ++round) {
    std::printf("round %d:\n", round + 1);
    for (Form form : {kHandOver, kQemuTap, kStream}) {
      if (form == kQemuTap && !tapMade && !(tapMade = makeReferenceTap())) {
        std::printf("bench_vmnet_handover: the reference TAP could not be made\n");
        return 1;
      }
      // Now and then the guest's NIC under TCG goes silent on a new connection, on every form
      // alike (QEMU's side; the existing guest bench sees it too): such a boot is tried again.
      Run result[2];
      for (int attempt = 0; attempt < 3; ++attempt) {
        std::string guestAddress;
        auto guest = bootOn(form, *daemon, address, &guestAddress, &why);
        if (!guest) {
          std::printf("bench_vmnet_handover: %s: %s\n", kFormNames[form], why.c_str());
          return 1;
        }
        if (address.empty()) address = guestAddress;
        for (int reverse : {0, 1})
          result[reverse] = iperf(guestAddress, reverse == 1, daemon->pid(), guest->qemuPid());
        guest.reset();
        endSession(form, *daemon);
        if (result[0].gbits > 0 && result[1].gbits > 0) break;
        std::printf("  %-26s iperf3 failed (%s%s): booted again\n", kFormNames[form],
                    result[0].error.c_str(), result[1].error.c_str());
      }
      for (int reverse : {0, 1}) {
        print(reverse ? "from guest" : "to guest", form, result[reverse]);
        runs[form][reverse].push_back(result[reverse]);
      }
    }
  }
  for (int reverse : {0, 1}) {
    const char* direction = reverse ? "from guest" : "to guest";
    for (Form form : {kHandOver, kStream}) {
      std::printf("%s: %s / QEMU's TAP, rounds:", direction, kFormNames[form]);
      for (int round = 0; round < kRounds; ++round) {
        double reference = runs[kQemuTap][reverse][round].gbits;
        double mine = runs[form][reverse][round].gbits;
        std::printf(" %.2f", reference > 0 ? mine / reference : 0);
      }
      std::printf("%s\n", form == kHandOver ? "  (goal >= 0.95)" : "");
    }
    std::printf("%s: the daemon's CPU while the hand-over session carries it, rounds:", direction);
    for (const Run& r : runs[kHandOver][reverse]) std::printf(" %.1f %%", 100 * r.daemonCores);
    std::printf("  (goal: none)\n");
  }
  shell(std::string("ip link del ") + kReferenceTap);
  return 0;
}
