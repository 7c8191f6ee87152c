// The shared network as the daemon sets it up: the bridge's address, the NAT table, IPv4
// forwarding and dnsmasq, watched and ending with the daemon, inside the test's private network
// namespace. What a guest gets from it (a lease, DNS, NAT) is the real-guest test's
// (tests/net/).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "harness/client.h"
#include "harness/daemon_process.h"
#include "harness/namespaces.h"
#include "net/outside_network.h"
#include "os/semaphore.h"
#include "support/stderr_capture.h"
#include "vmnet/platform/tap_vmnet.h"

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVm = "5c1a7e0e-2b1d-4a8e-9f3c-7d2e6b4a9c10";

Json call(const Json& message) {
  auto reply = parseJson(request(compactText(message), kConsoleUid));
  return reply ? *reply : Json();
}

Json startShared() {
  return call({{"v", 1},
               {"op", "vmnet.start"},
               {"id", kVm},
               {"mode", "shared"},
               {"mac", "02:00:00:00:00:01"}});
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The children of a process that run the program, by their /proc entries.
std::vector<pid_t> childrenRunning(pid_t parent, const std::string& program) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(entry.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != parent || state == 'Z') continue;
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path() / "exe", error) == program) {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

bool alive(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

uid_t ownerOf(pid_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 ? st.st_uid : 0;
}

class SharedNetworkProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = sharedNetworkUnavailable(); !why.empty()) GTEST_SKIP() << why;
    setConsoleUser(kConsoleUid);
  }
  void startDaemon(std::vector<std::string> env = {}) {
    DaemonOptions options;
    options.env = std::move(env);
    daemon_ = DaemonProcess::start(options);
    ASSERT_TRUE(daemon_->waitForSocket(kClientSocket)) << daemon_->output();
  }
  std::vector<pid_t> dnsmasqs() { return childrenRunning(daemon_->pid(), "/usr/sbin/dnsmasq"); }
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(SharedNetworkProcess, TheFirstSharedStartSetsUpAddressNatForwardingAndDnsmasq) {
  // A table an earlier daemon left behind, with a chain the daemon's own table does not have.
  ASSERT_EQ(shell(std::string("nft add table ip ") + vmnet::platform::kNatTable +
                  " && nft add "
                  "chain ip " +
                  vmnet::platform::kNatTable + " leftover"),
            "");
  startDaemon();
  // Nothing before the first shared start.
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/tavik0"));
  EXPECT_TRUE(dnsmasqs().empty());

  ASSERT_EQ(startShared()["ok"], true) << daemon_->output();
  EXPECT_TRUE(daemon_->waitForOutput(
      "vmnet shared network: 192.168.64.0/24 on tavik0 with DHCP, DNS and NAT\n"))
      << daemon_->output();
  EXPECT_NE(shell("ip -4 -o addr show dev tavik0").find("inet 192.168.64.1/24"), std::string::npos);
  EXPECT_EQ(readFile("/proc/sys/net/ipv4/ip_forward"), "1\n");
  std::string table = shell(std::string("nft list table ip ") + vmnet::platform::kNatTable);
  EXPECT_EQ(table.find("leftover"), std::string::npos) << table;
  EXPECT_NE(table.find("ip saddr 192.168.64.0/24 ip daddr != 192.168.64.0/24 oifname != \"tavik0\" "
                       "masquerade"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("iifname \"tavik0\" ip saddr 192.168.64.0/24 accept"), std::string::npos)
      << table;

  // One dnsmasq, without privileges, bound to the bridge, leases under the run directory, no
  // configuration file read.
  ASSERT_TRUE(eventually([&] { return dnsmasqs().size() == 1; })) << daemon_->output();
  pid_t dnsmasq = dnsmasqs()[0];
  EXPECT_TRUE(eventually([&] { return ownerOf(dnsmasq) != 0; }));
  std::string cmdline = readFile("/proc/" + std::to_string(dnsmasq) + "/cmdline");
  for (const char* option : {"--conf-file=/dev/null", "--interface=tavik0", "--except-interface=lo",
                             "--dhcp-range=192.168.64.0,static,255.255.255.0,1h",
                             "--dhcp-hostsdir=/run/tavik-usb-helper/shared-network.hosts",
                             "--dhcp-leasefile=/run/tavik-usb-helper/shared-network.leases"}) {
    EXPECT_NE(cmdline.find(option), std::string::npos) << option;
  }
  EXPECT_TRUE(eventually([] {
    return shell("ss -Hlun sport = :53").find("192.168.64.1:53") != std::string::npos;
  })) << shell("ss -lun");
  EXPECT_EQ(shell("ss -Hlun sport = :53").find("127.0.0.1"), std::string::npos);

  // A second shared session shares it all: still one dnsmasq.
  EXPECT_EQ(call({{"v", 1}, {"op", "vmnet.stop"}, {"id", kVm}})["stopped"], 1);
  ASSERT_EQ(startShared()["ok"], true);
  EXPECT_EQ(dnsmasqs(), std::vector<pid_t>{dnsmasq});

  // dnsmasq killed: started again, with a log line.
  ::kill(dnsmasq, SIGKILL);
  EXPECT_TRUE(daemon_->waitForOutput(
      "vmnet shared network: dnsmasq ended (killed by signal 9); starting it again in 1 s\n"));
  ASSERT_TRUE(eventually([&] {
    auto now = dnsmasqs();
    return now.size() == 1 && now[0] != dnsmasq;
  }));
  pid_t second = dnsmasqs()[0];

  // The daemon killed: dnsmasq goes with it.
  ::kill(daemon_->pid(), SIGKILL);
  daemon_->waitExit();
  EXPECT_TRUE(eventually([&] { return !alive(second); })) << second;
}

TEST_F(SharedNetworkProcess, ASubnetThatIsNotAPrivateNetworkIsRefusedAtStart) {
  startDaemon({"TAVIK_VMNET_SHARED_SUBNET=8.8.8.0/24"});
  EXPECT_TRUE(daemon_->waitForOutput(
      "vmnet shared network: TAVIK_VMNET_SHARED_SUBNET=\"8.8.8.0/24\" refused: not inside a "
      "private "
      "range (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16); shared starts fail until it is mended\n"))
      << daemon_->output();
  EXPECT_EQ(startShared(), errorReply("vmnet shared interface could not start: invalid argument"));
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/tavik0"));
  EXPECT_TRUE(dnsmasqs().empty());
}

TEST_F(SharedNetworkProcess, AnotherSubnetIsUsedAsSetAndAClashWithAHostInterfaceIsRefused) {
  // The host's own interface already has an address of the subnet.
  ASSERT_EQ(shell("ip link add uplink0 type veth peer name uplink1 && ip addr add 10.77.0.9/16 dev "
                  "uplink0"),
            "");
  startDaemon({"TAVIK_VMNET_SHARED_SUBNET=10.77.5.0/24"});
  EXPECT_EQ(startShared(),
            errorReply("vmnet shared interface could not start: sharing service busy"));
  EXPECT_TRUE(daemon_->waitForOutput(
      "vmnet shared network: 10.77.5.0/24 clashes with uplink0 (10.77.0.9/16); shared starts fail "
      "until one of them changes (TAVIK_VMNET_SHARED_SUBNET)\n"))
      << daemon_->output();
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/tavik0"));
  EXPECT_TRUE(dnsmasqs().empty());
  EXPECT_NE(shell(std::string("nft list table ip ") + vmnet::platform::kNatTable).find("<status"),
            std::string::npos);

  // Once the clash is gone, the subnet as set.
  ASSERT_EQ(shell("ip addr flush dev uplink0"), "");
  ASSERT_EQ(startShared()["ok"], true) << daemon_->output();
  EXPECT_NE(shell("ip -4 -o addr show dev tavik0").find("inet 10.77.5.1/24"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return dnsmasqs().size() == 1; }));
}

// The runner setting: a value that is not known, and systemd's service where no systemd can be
// reached (no bus here). Either way the link starts with its address and NAT, and one line says
// why there is no DHCP or DNS.
TEST_F(SharedNetworkProcess, ADnsmasqRunnerThatCannotBeHadLeavesTheLinkAndSaysWhy) {
  const struct {
    const char* setting;
    const char* why;
  } cases[] = {
      {"TAVIK_VMNET_DNSMASQ=systemd",
       "TAVIK_VMNET_DNSMASQ=\"systemd\" refused: not \"service\" or \"child\""},
      {"TAVIK_VMNET_DNSMASQ=service",
       "systemd's bus: unix:path=/run/dbus/system_bus_socket: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    startDaemon({c.setting});
    ASSERT_EQ(startShared()["ok"], true) << daemon_->output();
    EXPECT_TRUE(daemon_->waitForOutput(
        std::string("vmnet shared network: 192.168.64.0/24 on tavik0; no DHCP or DNS: ") + c.why +
        "\n"))
        << daemon_->output();
    EXPECT_NE(shell("ip -4 -o addr show dev tavik0").find("inet 192.168.64.1/24"),
              std::string::npos);
    EXPECT_NE(
        shell(std::string("nft list table ip ") + vmnet::platform::kNatTable).find("masquerade"),
        std::string::npos);
    EXPECT_TRUE(dnsmasqs().empty());
    daemon_.reset();
  }
}

TEST_F(SharedNetworkProcess, AStoppedDaemonLeavesNoTableNoDnsmasqAndNoDevice) {
  startDaemon();
  ASSERT_EQ(startShared()["ok"], true) << daemon_->output();
  ASSERT_TRUE(eventually([&] { return dnsmasqs().size() == 1; }));
  pid_t dnsmasq = dnsmasqs()[0];
  ::kill(daemon_->pid(), SIGTERM);
  EXPECT_EQ(daemon_->waitExit(), 0) << daemon_->output();
  EXPECT_FALSE(alive(dnsmasq));
  EXPECT_NE(shell(std::string("nft list table ip ") + vmnet::platform::kNatTable).find("<status"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/tavik0"));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    if (entry.path().filename().string().rfind("tvk", 0) == 0) left.push_back(entry.path());
  }
  EXPECT_TRUE(left.empty()) << left[0];
  // The leases stay for the next daemon.
  EXPECT_TRUE(std::filesystem::exists("/run/tavik-usb-helper/shared-network.leases"));
}

// One shared interface of the backend in this process: started, and stopped by the returned
// function.
struct SharedPort {
  explicit SharedPort(vmnet::platform::Vmnet& v) : vmnet(v) {
    os::Semaphore started;
    iface = vmnet.startInterface({}, queue, [&](vmnet::platform::Status s, auto) {
      status = s;
      started.signal();
    });
    started.wait();
  }
  ~SharedPort() {
    os::Semaphore stopped;
    if (vmnet.stopInterface(iface, queue, [&](vmnet::platform::Status) { stopped.signal(); }) ==
        vmnet::platform::kSuccess) {
      stopped.wait();
    }
  }
  vmnet::platform::Vmnet& vmnet;
  os::SerialQueue queue{"test.shared"};
  vmnet::platform::Interface* iface = nullptr;
  vmnet::platform::Status status = 0;
};

// Without dnsmasq or nft the link still works, and one line says what is off and why.
TEST_F(SharedNetworkProcess, WithoutDnsmasqOrNftSharedStartsAndSaysWhatIsOff) {
  vmnet::platform::SharedNetworkOptions options;
  options.dnsmasq = "/nonexistent/dnsmasq";
  options.nft = "/nonexistent/nft";
  StderrCapture log;
  auto vmnet = vmnet::platform::makeTapVmnet(vmnet::platform::kSharedBridgeName,
                                             vmnet::platform::TapIo::kRing, options);
  {
    SharedPort port(*vmnet);
    EXPECT_EQ(port.status, vmnet::platform::kSuccess);
    EXPECT_NE(shell("ip -4 -o addr show dev tavik0").find("inet 192.168.64.1/24"),
              std::string::npos);
  }
  vmnet.reset();
  log.stop();
  EXPECT_NE(log.text().find("tavik-usb-helper: vmnet shared network: 192.168.64.0/24 on tavik0; "
                            "no NAT: /nonexistent/nft is missing (Debian package nftables); no "
                            "DHCP or DNS: /nonexistent/dnsmasq is missing (Debian package "
                            "dnsmasq-base)\n"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(childrenRunning(::getpid(), "/usr/sbin/dnsmasq").empty());
}

// The backend itself, in this process: what it sets up, its destruction takes away.
TEST_F(SharedNetworkProcess, TheBackendLeavesNothingBehindWhenItGoes) {
  auto vmnet = vmnet::platform::makeTapVmnet();
  auto port = std::make_unique<SharedPort>(*vmnet);
  ASSERT_EQ(port->status, vmnet::platform::kSuccess);
  ASSERT_TRUE(
      eventually([] { return childrenRunning(::getpid(), "/usr/sbin/dnsmasq").size() == 1; }));
  pid_t dnsmasq = childrenRunning(::getpid(), "/usr/sbin/dnsmasq")[0];
  port.reset();

  vmnet.reset();
  EXPECT_FALSE(alive(dnsmasq));
  EXPECT_NE(shell(std::string("nft list table ip ") + vmnet::platform::kNatTable).find("<status"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/tavik0"));
}

}  // namespace
}  // namespace tavik::testing
