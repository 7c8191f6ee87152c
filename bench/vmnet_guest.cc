// The relay under a real guest: Debian's kernel and a busybox initramfs with iperf3 in it, under a
// stock QEMU (TCG, one vCPU) run as the console user, the engine of a shared session of the real
// daemon; iperf3 TCP both ways between the guest (its server) and a client on the host, at the
// shared bridge's side. Then the same guest with its NIC moved (QMP) to reference (b): the
// simplest relay a peer would write (simple_relay.h), a process of its own between a TAP device
// on the same bridge and a socket the guest's QEMU connects to, in the engine's framing. The
// figure is each relay's CPU (utime + stime of its process, from /proc, over the iperf3 run) per
// Gbit/s moved; the guest, QEMU and the path behind the bridge are the same for both. The rounds
// alternate, daemon then reference, twice. Under TCG the guest is the bottleneck: the throughput
// is QEMU's, the CPU per Gbit/s the relay's.
//
// Figures only: nothing here asserts anything about time. Runs as root inside private namespaces
// made at start; one line and nothing else where QEMU, the kernel, iperf3, dnsmasq or nft are
// missing.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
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
#include "simple_relay.h"

using namespace tavik;
using namespace tavik::testing;
using tavik::bench::cpuSeconds;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kVm = "5d1e2c3b-4a59-4f68-9e7d-0c1b2a3f4e5d";
constexpr const char* kMac = "02:54:00:65:43:21";
using bench::kIperf;
constexpr const char* kSimpleSocket = "/run/bench-simple-relay.sock";
constexpr const char* kSimpleTap = "tvkref0";
constexpr int kSeconds = 5;  // of each iperf3 run
constexpr int kRounds = 2;

std::string sessionSocket() {
  return std::string("/var/run/tavik-vmnet/") + kVm + ".sock";
}

// Reference (b) as its own process: a TAP device on the bridge, one engine connection on the
// socket, then the two blocking threads until the engine goes.
int simpleRelayMain(const char* socketPath, const char* tapName, const char* bridge) {
  int tap = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq request{};
  std::strncpy(request.ifr_name, tapName, IFNAMSIZ - 1);
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (tap < 0 || ::ioctl(tap, TUNSETIFF, &request) != 0) return 2;
  std::string up = std::string("ip link set ") + tapName + " master " + bridge + " up";
  if (std::system(up.c_str()) != 0) return 3;
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath, sizeof address.sun_path - 1);
  ::unlink(socketPath);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(socketPath, 0666) != 0 || ::listen(listener, 1) != 0)
    return 4;
  int engine = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (engine < 0) return 5;
  std::atomic<uint64_t> toGuest{0}, fromGuest{0};
  std::atomic<bool> stop{false};
  std::thread toEngine(
      [&] { vmnet::bench::simpleDeviceToEngine(tap, engine, 65536, toGuest, stop); });
  vmnet::bench::simpleEngineToDevice(engine, tap, fromGuest);
  ::_exit(0);  // the engine is gone; the other thread waits in a read of the device
}

// The frames the ports of the shared bridge have passed both ways: the relay's TAP device is its
// only port while the relay runs (the other relay's device is gone by then).
uint64_t bridgeFrames() {
  uint64_t frames = 0;
  std::error_code ignored;
  for (const auto& port :
       std::filesystem::directory_iterator("/sys/class/net/tavik0/brif", ignored)) {
    for (const char* counter : {"rx_packets", "tx_packets"}) {
      uint64_t n = 0;
      std::ifstream(std::string("/sys/class/net/") + port.path().filename().string() +
                    "/statistics/" + counter) >>
          n;
      frames += n;
    }
  }
  return frames;
}

struct Run {
  double gbits = 0;       // what iperf3's receiver got, Gbit/s
  double relayCores = 0;  // the relay's CPU over the run, in cores
  double qemuCores = 0;
  double usPerFrame = 0;  // the relay's CPU per frame, both ways (the data and its acks)
  std::string error;      // why iperf3 reported no throughput
  double perGbit() const { return gbits > 0 ? relayCores / gbits : 0; }
};

// One iperf3 run from the host's client to the guest's server; `reverse` has the guest send.
Run iperfOnce(const std::string& guest, bool reverse, pid_t relay, pid_t qemu) {
  std::string command = bench::iperfCommand(guest, reverse, kSeconds);
  double relayBefore = cpuSeconds(relay), qemuBefore = cpuSeconds(qemu);
  uint64_t framesBefore = bridgeFrames();
  auto begin = Clock::now();
  std::string text = shell(command);
  double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  Run run;
  double relayCpu = cpuSeconds(relay) - relayBefore;
  uint64_t frames = bridgeFrames() - framesBefore;
  run.relayCores = relayCpu / wall;
  run.qemuCores = (cpuSeconds(qemu) - qemuBefore) / wall;
  if (frames > 0) run.usPerFrame = relayCpu * 1e6 / static_cast<double>(frames);
  run.gbits = bench::receivedGbits(text, &run.error);
  return run;
}

// The run, tried once more a second later when it fails (the guest's server may still be ending
// the last test).
Run iperf(const std::string& guest, bool reverse, pid_t relay, pid_t qemu) {
  Run run = iperfOnce(guest, reverse, relay, qemu);
  if (run.gbits > 0) return run;
  std::this_thread::sleep_for(1s);
  return iperfOnce(guest, reverse, relay, qemu);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

size_t threads(pid_t pid) {
  std::error_code ignored;
  auto tasks =
      std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored);
  return static_cast<size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

pid_t startSimpleRelay() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // it goes with the bench, however that ends
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    ::execl(self.c_str(), self.c_str(), "--simple-relay", kSimpleSocket, kSimpleTap, "tavik0",
            nullptr);
    ::_exit(127);
  }
  return pid;
}

void print(const char* name, const Run& r) {
  if (r.gbits == 0) {
    std::printf("  %-24s iperf3 failed: %s\n", name, r.error.c_str());
    return;
  }
  std::printf(
      "  %-24s %6.3f Gbit/s  relay %5.1f %% of a core = %5.1f %% per Gbit/s, %5.2f us a frame  "
      "QEMU %.2f cores\n",
      name, r.gbits, 100 * r.relayCores, 100 * r.perGbit(), r.usPerFrame, r.qemuCores);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--simple-relay")
    return simpleRelayMain(argv[2], argv[3], argv[4]);
  std::string why = bench::guestBenchSkipReason();
  if (!why.empty()) {
    std::printf("bench_vmnet_guest: skipped: %s\n", why.c_str());
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it comes, even into a pipe
  setConsoleUser(kConsoleUid);
  auto daemon = DaemonProcess::start();
  if (!daemon->waitForSocket(kClientSocket) || startSharedSession(kVm, kMac)["ok"] != true) {
    std::printf("bench_vmnet_guest: the daemon or its shared session did not start\n%s",
                daemon->output().c_str());
    return 1;
  }
  auto booted = Clock::now();
  NetGuestOptions options;
  options.programs = {kIperf};
  auto guest = NetGuest::boot(kConsoleUid, kMac, sessionSocket(), &why, options);
  const std::string connected = std::string("vmnet ") + kVm + ": engine connected (shared)";
  if (!guest || !daemon->waitForOutput(connected)) {
    std::printf("bench_vmnet_guest: the guest did not come up: %s\n", why.c_str());
    return 1;
  }
  double bootSeconds = std::chrono::duration<double>(Clock::now() - booted).count();
  GuestAnswer lease = guest->run("udhcpc -i eth0 -f -q -n -t 20 -T 1 -s /etc/dhcp");
  std::smatch m;
  static const std::regex leased(R"(lease ip=(192\.168\.64\.\d+)/)");
  if (lease.status != 0 || !std::regex_search(lease.output, m, leased)) {
    std::printf("bench_vmnet_guest: no lease in the guest: %s\n", lease.output.c_str());
    return 1;
  }
  GuestAnswer server = guest->run("iperf3 -s -D");
  if (server.status != 0) {
    std::printf("bench_vmnet_guest: no iperf3 server in the guest: %s\n", server.output.c_str());
    return 1;
  }
  const std::string address = m[1].str();
  auto reachable = [&] {
    return eventually(
        [&] {
          return shell("/bin/busybox ping -c 1 -W 1 " + address).find("<status") ==
                 std::string::npos;
        },
        20s);
  };

  // The guest on a new reference relay: its pid, or -1 with the reason. Now and then the guest's
  // NIC sends nothing on a new connection (QEMU's side; the guest still receives), so a move
  // that finds the guest silent is made once more with a new relay.
  auto moveToSimple = [&](std::string* why) -> pid_t {
    for (int attempt = 0; attempt < 2; ++attempt) {
      pid_t simple = startSimpleRelay();
      why->clear();
      if (simple < 0 || !eventually([] { return isListening(kSimpleSocket); })) {
        *why = "it does not listen";
      } else if (guest->reconnect(kSimpleSocket, why)) {
        if (eventually([&] { return threads(simple) == 2; }) && reachable()) return simple;
        *why = "the guest does not answer through it";
      }
      if (simple > 0) {
        ::kill(simple, SIGKILL);
        ::waitpid(simple, nullptr, 0);
      }
    }
    return -1;
  };

  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf(
      "guest: Debian kernel under QEMU TCG, 1 vCPU (booted in %.0f s); iperf3 TCP %d s per run, "
      "host client, guest server; machine %u cores, load %.1f\n",
      bootSeconds, kSeconds, std::thread::hardware_concurrency(), load[0]);
  std::printf(
      "the relay's CPU (utime + stime of its process) over each run, per Gbit/s moved and per "
      "frame\n(both ways: the data and its acks, counted at the bridge's port); QEMU's own CPU "
      "beside it\n");
  std::vector<double> ratios[2];
  for (int round = 0; round < kRounds; ++round) {
    Run daemonRuns[2], simpleRuns[2];
    if (round > 0) {
      size_t before = count(daemon->output(), connected);
      std::string reconnectWhy;
      if (startSharedSession(kVm, kMac)["ok"] != true ||
          !guest->reconnect(sessionSocket(), &reconnectWhy) ||
          !eventually([&] { return count(daemon->output(), connected) > before; }, 20s)) {
        std::printf("bench_vmnet_guest: the guest could not go back to the daemon: %s\n",
                    reconnectWhy.c_str());
        return 1;
      }
    }
    if (!reachable()) {
      std::printf("bench_vmnet_guest: the guest does not answer through the daemon\n");
      return 1;
    }
    for (int reverse : {0, 1})
      daemonRuns[reverse] = iperf(address, reverse == 1, daemon->pid(), guest->qemuPid());

    std::string moveWhy;
    pid_t simple = moveToSimple(&moveWhy);
    if (simple < 0) {
      std::printf("bench_vmnet_guest: the guest could not move to the reference relay: %s\n",
                  moveWhy.c_str());
      return 1;
    }
    for (int reverse : {0, 1})
      simpleRuns[reverse] = iperf(address, reverse == 1, simple, guest->qemuPid());
    ::kill(simple, SIGKILL);
    ::waitpid(simple, nullptr, 0);

    std::printf("round %d:\n", round + 1);
    for (int reverse : {0, 1}) {
      const char* direction = reverse ? "from guest" : "to guest";
      print((std::string(direction) + ", daemon").c_str(), daemonRuns[reverse]);
      print((std::string(direction) + ", (b) simple").c_str(), simpleRuns[reverse]);
      double ratio = simpleRuns[reverse].perGbit() > 0
                         ? daemonRuns[reverse].perGbit() / simpleRuns[reverse].perGbit()
                         : 0;
      ratios[reverse].push_back(ratio);
      std::printf("  %-24s daemon / (b), CPU per Gbit/s: %.2f\n", direction, ratio);
    }
  }
  for (int reverse : {0, 1}) {
    std::printf("%s: daemon / (b) CPU per Gbit/s, rounds:", reverse ? "from guest" : "to guest");
    for (double r : ratios[reverse]) std::printf(" %.2f", r);
    std::printf("\n");
  }
  return 0;
}
