// A guest's TCP throughput on the shared network, through the daemon, along three paths measured
// in turn in the same run, and what each costs in CPU per byte moved:
// - the plain bridge: a peer on the shared bridge itself, no routing;
// - routed: a peer behind the host's uplink, forwarded by the host without the daemon's nftables
//   table (so without conntrack and masquerade; the peer routes the subnet back to the host);
// - the NAT path: the same peer with the table, conntracked and masqueraded out of the uplink;
//   and again with the table's masquerade alone, without its forward and input filters and
//   without the guest's port filter on the shared bridge (what the filters cost).
// The bridge is measured both with and without the table: the host's bridge netfilter
// (bridge-nf-call-iptables) hands bridged frames to conntrack too once the table has turned it on.
// Every path crosses the same engine, the same session and one veth pair. Then the raw limit of
// a veth pair alone (TCP between two namespaces, no daemon), and 4 streams at once as the
// overload. The CPU figure is the daemon's, the engine's and this process's (senders and sinks)
// time per GB delivered; the kernel's work for a frame runs in the thread that wrote it, so it is
// in there too, except what a softirq thread happens to take.
//
// Then the daemon's descriptors and threads per session, shared against bridged on a Linux bridge
// (which the shared network's pieces do not touch), and how many dnsmasq processes serve them.
//
// The guest is a network namespace with a TAP device whose frames an engine process of the
// console user relays to and from the session socket, as QEMU would. Figures only: nothing here
// asserts anything about time. Runs as root inside private namespaces made at start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/client.h"
#include "harness/console_requests.h"
#include "harness/daemon_process.h"
#include "harness/namespaces.h"
#include "vmnet/platform/port_filter_linux.h"
#include "vmnet/platform/shared_network.h"

using namespace tavik;
using namespace tavik::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRun = 2s;
constexpr int kRuns = 9;
constexpr uint16_t kPort = 5001;
constexpr const char* kGuestMac = "02:00:00:00:00:0a";

int sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Moves the calling thread into the named network namespace (ip netns).
bool enter(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

bool readAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The guest's NIC: a TAP device in the guest namespace whose frames a process of the console user
// relays to and from the session socket in the engine frame format, one thread each way.
pid_t startEngine(const std::string& socketPath) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (!enter("guest")) ::_exit(1);
  int tap = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq request{};
  std::strncpy(request.ifr_name, "gtap0", IFNAMSIZ - 1);
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (tap < 0 || ::ioctl(tap, TUNSETIFF, &request) != 0) ::_exit(2);
  ::setgroups(0, nullptr);
  if (::setgid(kConsoleUid) != 0 || ::setuid(kConsoleUid) != 0) ::_exit(3);
  int engine = connectTo(socketPath);
  if (engine < 0) ::_exit(4);
  std::thread up([&] {
    char frame[65536];
    for (;;) {
      ssize_t n = ::read(tap, frame, sizeof frame);
      if (n <= 0) ::_exit(0);
      uint32_t length = htonl(static_cast<uint32_t>(n));
      iovec parts[2] = {{&length, 4}, {frame, static_cast<size_t>(n)}};
      if (::writev(engine, parts, 2) != n + 4) ::_exit(0);
    }
  });
  char frame[65536];
  for (;;) {
    uint32_t length;
    if (!readAll(engine, &length, 4)) ::_exit(0);
    length = ntohl(length);
    if (length > sizeof frame || !readAll(engine, frame, length)) ::_exit(0);
    (void)!::write(tap, frame, length);
  }
}

// A TCP sink in a namespace: counts the bytes every connection brings.
class Sink {
 public:
  Sink(const std::string& ns, const std::string& address) {
    std::atomic<bool> ready{false};
    thread_ = std::thread([&, ns, address] {
      enter(ns);
      listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(kPort);
      ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
      ok_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
            ::listen(listen_, 16) == 0;
      ready = true;
      for (;;) {
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        {
          std::lock_guard lock(mutex_);
          connections_.push_back(c);
        }
        readers_.emplace_back([this, c] {
          char buffer[1 << 16];
          ssize_t n;
          while ((n = ::read(c, buffer, sizeof buffer)) > 0) bytes_ += static_cast<uint64_t>(n);
        });
      }
    });
    while (!ready) std::this_thread::sleep_for(1ms);
  }
  ~Sink() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    // A connection whose end never came (its sender's last segments lost) holds no reader here.
    for (int c : connections_) ::shutdown(c, SHUT_RDWR);
    for (auto& r : readers_) r.join();
    for (int c : connections_) ::close(c);
    ::close(listen_);
  }
  bool ok() const { return ok_; }
  uint64_t bytes() const { return bytes_.load(); }

 private:
  int listen_ = -1;
  bool ok_ = false;
  std::atomic<uint64_t> bytes_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> readers_;
};

// The CPU time, in seconds, of this process (all its threads) and of the other processes.
double cpuSeconds(const std::vector<pid_t>& others) {
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  double total = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                 static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
  for (pid_t pid : others) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, then fields 4 to 13, then utime and stime (fields 14 and 15).
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 3; i <= 13; ++i) fields >> skip;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    total += static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return total;
}

struct Sample {
  double mbits = 0;        // the sink's Mbit/s
  double cpuPerGbyte = 0;  // CPU seconds per GB the sink received
};

// `streams` TCP connections from the namespace to the sink, sending for kRun.
Sample throughput(const std::string& from, const std::string& to, Sink& sink, int streams,
                  const std::vector<pid_t>& others) {
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> senders;
  std::atomic<int> connected{0};
  for (int i = 0; i < streams; ++i) {
    senders.emplace_back([&] {
      enter(from);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(kPort);
      ::inet_pton(AF_INET, to.c_str(), &at.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        ++connected;
        return;
      }
      ++connected;
      static char buffer[1 << 16];
      while (!go) std::this_thread::sleep_for(1ms);
      while (!stop) {
        if (::write(fd, buffer, sizeof buffer) <= 0) break;
      }
      // Ends at once with a reset, so that no queued data is still on its way when the next
      // path is set up.
      linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(fd);
    });
  }
  while (connected < streams) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);  // past the slow start
  go = true;
  std::this_thread::sleep_for(100ms);
  uint64_t before = sink.bytes();
  double cpuBefore = cpuSeconds(others);
  auto begin = Clock::now();
  std::this_thread::sleep_for(kRun);
  uint64_t moved = sink.bytes() - before;
  double cpu = cpuSeconds(others) - cpuBefore;
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  stop = true;
  for (auto& t : senders) t.join();
  std::this_thread::sleep_for(100ms);  // the resets reach the sink
  Sample sample;
  sample.mbits = static_cast<double>(moved) * 8 / seconds / 1e6;
  sample.cpuPerGbyte = moved > 0 ? cpu / (static_cast<double>(moved) / 1e9) : 0;
  return sample;
}

// What the command printed on its standard output.
std::string output(const std::string& command) {
  std::string text;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
    ::pclose(out);
  }
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

size_t entries(const std::string& dir) {
  std::error_code error;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++n;
  }
  return n;
}

std::string vmId(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

// The daemon's descriptors and threads with 1 and with 5 sessions of the mode (no engine):
// per added session.
void perSession(DaemonProcess& daemon, const std::string& mode, int base) {
  auto start = [&](int n) {
    Json request = {{"v", 1},
                    {"op", "vmnet.start"},
                    {"id", vmId(base + n)},
                    {"mode", mode},
                    {"mac", "02:00:00:00:01:01"}};
    if (mode == "bridged") request["interface"] = "brb0";
    return consoleCall(request)["ok"] == true;
  };
  std::string proc = "/proc/" + std::to_string(daemon.pid());
  if (!start(0)) {
    std::printf("  %-8s: could not start a session\n", mode.c_str());
    return;
  }
  size_t fds1 = entries(proc + "/fd"), threads1 = entries(proc + "/task");
  for (int n = 1; n < 5; ++n) start(n);
  size_t fds5 = entries(proc + "/fd"), threads5 = entries(proc + "/task");
  std::printf(
      "  %-8s: %zu descriptors, %zu threads with 1 session; per further session %.1f "
      "descriptors, %.1f threads\n",
      mode.c_str(), fds1, threads1, (fds5 - fds1) / 4.0, (threads5 - threads1) / 4.0);
  for (int n = 0; n < 5; ++n) consoleCall({{"v", 1}, {"op", "vmnet.stop"}, {"id", vmId(base + n)}});
}

}  // namespace

int main() {
  std::string why;
  if (!enterPrivateNamespaces(&why)) {
    std::printf("bench_vmnet_nat: needs root and private namespaces (%s)\n", why.c_str());
    return 0;
  }
  if (::access("/usr/sbin/nft", X_OK) != 0 || ::access("/usr/sbin/dnsmasq", X_OK) != 0) {
    std::printf("bench_vmnet_nat: needs nft and dnsmasq (scripts/setup.sh)\n");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  setConsoleUser(kConsoleUid);
  // The guest's address is the one the shared network reserves for its MAC: the one it had
  // before, as the daemon's record of given addresses keeps it.
  std::filesystem::create_directories("/run/tavik-usb-helper");
  std::ofstream("/run/tavik-usb-helper/shared-network.addresses")
      << kGuestMac << " 192.168.64.50\n";
  DaemonOptions options;
  // brb0, the bridged sessions' bridge, has no NIC among its ports: only the setting admits it.
  options.env = {"TAVIK_VMNET_BRIDGED_INTERFACES=brb0"};
  auto daemon = DaemonProcess::start(options);
  if (!daemon->waitForSocket(kClientSocket)) {
    std::printf("bench_vmnet_nat: the daemon did not start\n");
    return 1;
  }
  size_t fdsBefore = entries("/proc/" + std::to_string(daemon->pid()) + "/fd");
  size_t threadsBefore = entries("/proc/" + std::to_string(daemon->pid()) + "/task");

  Json reply = consoleCall(
      {{"v", 1}, {"op", "vmnet.start"}, {"id", vmId(1)}, {"mode", "shared"}, {"mac", kGuestMac}});
  if (reply["ok"] != true) {
    std::printf("bench_vmnet_nat: shared start failed: %s\n", compactText(reply).c_str());
    return 1;
  }
  // The guest, a peer on the shared bridge, and the outside behind the uplink.
  bool up =
      sh("ip netns add guest && ip netns add peer && ip netns add outside") == 0 &&
      sh("ip link add brp0 type veth peer name brp1 netns peer && ip link set brp0 master tavik0 "
         "&& ip link set brp0 up && ip -n peer addr add 192.168.64.200/24 dev brp1 && "
         "ip -n peer link set brp1 up") == 0 &&
      sh("ip link add up0 type veth peer name up1 netns outside && ip addr add 10.99.0.1/24 dev "
         "up0 && ip link set up0 up && ip -n outside addr add 10.99.0.2/24 dev up1 && "
         "ip -n outside link set up1 up") == 0;
  pid_t engine = up ? startEngine(std::string("/var/run/tavik-vmnet/") + vmId(1) + ".sock") : -1;
  up = up && engine > 0 && eventually([] { return sh("ip -n guest link show gtap0") == 0; }) &&
       sh(std::string("ip -n guest link set gtap0 address ") + kGuestMac +
          " && ip -n guest addr add 192.168.64.50/24 dev gtap0 && ip -n guest link set gtap0 up "
          "&& ip -n guest route add default via 192.168.64.1") == 0 &&
       eventually([] { return connectedSessions() == 1; });
  if (!up) {
    std::printf("bench_vmnet_nat: the namespaces or the engine could not be set up\n");
    return 1;
  }
  // A direct veth between guest-like and outside-like namespaces: the raw limit of one pair.
  sh("ip netns add rawa && ip netns add rawb && ip link add ra0 netns rawa type veth peer name "
     "rb0 netns rawb && ip -n rawa addr add 10.98.0.1/24 dev ra0 && ip -n rawb addr add "
     "10.98.0.2/24 dev rb0 && ip -n rawa link set ra0 up && ip -n rawb link set rb0 up");

  Sink bridgeSink("peer", "192.168.64.200"), natSink("outside", "10.99.0.2"),
      rawSink("rawb", "10.98.0.2");
  if (!bridgeSink.ok() || !natSink.ok() || !rawSink.ok()) {
    std::printf("bench_vmnet_nat: the sinks could not listen\n");
    return 1;
  }

  // The daemon's table, as it made it, to take away for the routed path and put back after.
  std::string table = output(std::string("nft list table ip ") + vmnet::platform::kNatTable);
  std::string tableFile = "/run/bench_vmnet_nat.nft";
  std::ofstream(tableFile) << table;
  // The same table with its masquerade alone: no forward or input filters, for their cost (the
  // port filter goes with them).
  std::string bareFile = "/run/bench_vmnet_nat-bare.nft";
  size_t postrouting = table.find("\tchain postrouting");
  size_t postroutingEnd = table.find("\t}\n", postrouting);
  if (postrouting != std::string::npos && postroutingEnd != std::string::npos) {
    std::ofstream(bareFile) << "table ip " << vmnet::platform::kNatTable << " {\n"
                            << table.substr(postrouting, postroutingEnd + 3 - postrouting) << "}\n";
  }
  // The guest's port filter on the shared bridge, to take away with the table's filters.
  std::string ports =
      output(std::string("nft list table netdev ") + vmnet::platform::kPortFilterTable);
  std::string portsFile = "/run/bench_vmnet_nat-ports.nft";
  std::ofstream(portsFile) << ports;
  auto setTable = [&](bool on, bool filters = true) {
    std::string off = std::string("nft delete table ip ") + vmnet::platform::kNatTable;
    sh(std::string("nft delete table netdev ") + vmnet::platform::kPortFilterTable);
    if (filters && sh("nft -f " + portsFile) != 0) return false;
    if (!on) return sh(off) == 0;
    sh(off);
    return sh("nft -f " + (filters ? tableFile : bareFile)) == 0;
  };
  // Without masquerade the outside peer sees the guest's own address and routes it back.
  if (table.empty() || ports.empty() ||
      sh("ip -n outside route add 192.168.64.0/24 via 10.99.0.1") != 0 || !setTable(false) ||
      !setTable(true, false) || !setTable(true)) {
    std::printf("bench_vmnet_nat: the daemon's nftables table could not be taken away and back\n");
    return 1;
  }

  std::vector<pid_t> others = {daemon->pid(), engine};
  std::printf(
      "machine: %u cores; guest TCP throughput in Mbit/s and CPU seconds per GB delivered, "
      "median of %d interleaved runs of %lld s\n",
      std::thread::hardware_concurrency(), kRuns,
      static_cast<long long>(std::chrono::seconds(kRun).count()));
  enum Path { kBridgeBare, kRouted, kBridge, kNat, kNatUnfiltered, kRaw, kPaths };
  const char* names[kPaths] = {"bridge, no table", "routed, no table", "bridge",
                               "NAT path",         "NAT, no filters",  "raw veth (ref)"};
  for (int streams : {1, 4}) {
    std::vector<double> mbits[kPaths], cpu[kPaths];
    auto measure = [&](Path path) {
      Sample s;
      switch (path) {
        case kBridgeBare:
        case kBridge:
          s = throughput("guest", "192.168.64.200", bridgeSink, streams, others);
          break;
        case kRouted:
        case kNat:
        case kNatUnfiltered:
          s = throughput("guest", "10.99.0.2", natSink, streams, others);
          break;
        default:
          s = throughput("rawa", "10.98.0.2", rawSink, streams, {});
          break;
      }
      mbits[path].push_back(s.mbits);
      cpu[path].push_back(s.cpuPerGbyte);
    };
    for (int run = 0; run < kRuns; ++run) {
      // The order turns with every run, so that no path always follows the same one.
      bool flip = run % 2 == 1;
      setTable(false);
      measure(flip ? kRouted : kBridgeBare);
      measure(flip ? kBridgeBare : kRouted);
      setTable(true, flip);
      measure(flip ? kNat : kNatUnfiltered);
      setTable(true, !flip);
      measure(flip ? kNatUnfiltered : kNat);
      setTable(true);
      measure(kBridge);
      measure(kRaw);
    }
    std::printf("%d stream%s:\n", streams, streams == 1 ? "" : "s");
    std::printf("  %-18s %8s %14s %10s\n", "path", "Mbit/s", "(min-max)", "CPU s/GB");
    for (int p = 0; p < kPaths; ++p) {
      std::printf("  %-18s %8.0f %7.0f-%-6.0f %10.2f\n", names[p], median(mbits[p]),
                  *std::min_element(mbits[p].begin(), mbits[p].end()),
                  *std::max_element(mbits[p].begin(), mbits[p].end()), median(cpu[p]));
    }
    // Ratios of runs taken side by side, then their median: steadier than a ratio of medians.
    auto ratio = [&](Path a, Path b, const char* what) {
      std::vector<double> speed, cost;
      for (int run = 0; run < kRuns; ++run) {
        speed.push_back(mbits[b][run] > 0 ? mbits[a][run] / mbits[b][run] : 0);
        cost.push_back(cpu[b][run] > 0 ? cpu[a][run] / cpu[b][run] : 0);
      }
      std::printf("  %-44s throughput %.3f, CPU per byte %.3f\n", what, median(speed),
                  median(cost));
    };
    ratio(kRouted, kBridgeBare, "routed / bridge, no table (routing):");
    ratio(kBridge, kBridgeBare, "bridge / bridge, no table (the table on bridge):");
    ratio(kNat, kRouted, "NAT / routed (conntrack and masquerade):");
    ratio(kNat, kBridge, "NAT / bridge, both with the table:");
    ratio(kNat, kNatUnfiltered, "NAT / NAT without the table's and the port's filters:");
  }
  Json list = consoleCall({{"v", 1}, {"op", "vmnet.list"}});
  std::printf(
      "the guest's session: toGuest %llu (+%llu dropped), fromGuest %llu (+%llu dropped)\n",
      static_cast<unsigned long long>(list["sessions"][0]["toGuest"].get<uint64_t>()),
      static_cast<unsigned long long>(list["sessions"][0]["toGuestDropped"].get<uint64_t>()),
      static_cast<unsigned long long>(list["sessions"][0]["fromGuest"].get<uint64_t>()),
      static_cast<unsigned long long>(list["sessions"][0]["fromGuestDropped"].get<uint64_t>()));
  ::kill(engine, SIGKILL);
  ::waitpid(engine, nullptr, 0);
  consoleCall({{"v", 1}, {"op", "vmnet.stop"}, {"id", vmId(1)}});

  std::string dnsmasq = "pgrep -c -P " + std::to_string(daemon->pid()) + " -x dnsmasq";
  FILE* count = ::popen(dnsmasq.c_str(), "r");
  int dnsmasqs = 0;
  if (count != nullptr) {
    if (std::fscanf(count, "%d", &dnsmasqs) != 1) dnsmasqs = 0;
    ::pclose(count);
  }
  std::printf(
      "daemon: %zu descriptors, %zu threads before any session; with the shared network "
      "made: %zu, %zu; dnsmasq processes: %d\n",
      fdsBefore, threadsBefore, entries("/proc/" + std::to_string(daemon->pid()) + "/fd"),
      entries("/proc/" + std::to_string(daemon->pid()) + "/task"), dnsmasqs);
  sh("ip link add brb0 type bridge && ip link set brb0 up");
  perSession(*daemon, "shared", 100);
  perSession(*daemon, "bridged", 200);
  sh("ip netns del rawa; ip netns del rawb; ip netns del guest; ip netns del peer; "
     "ip netns del outside");
  return 0;
}
