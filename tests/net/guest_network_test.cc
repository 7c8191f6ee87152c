// A real guest on the daemon's networks, as a VM's user meets them: Debian's kernel and busybox
// under a stock QEMU run as the console user, the engine of the real daemon's sessions, inside
// the test's private namespaces with an "outside" network behind the host's uplink. One boot
// serves every check: on the shared network the lease, DNS through the forwarder, NAT to the
// outside, the host, the lease kept across a dnsmasq restart and a new session; then bridged
// onto the uplink (a plain Ethernet NIC) a lease from the outside network's own DHCP server;
// then the lease kept across a killed daemon, and nothing left after a clean stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <regex>

#include "core/json.h"
#include "harness/client.h"
#include "harness/daemon_process.h"
#include "harness/namespaces.h"
#include "net/net_guest.h"
#include "net/outside_network.h"

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVm = "7b0c3f5e-8a21-4d6b-b1e4-3c9d2a7f6e08";
constexpr const char* kMac = "02:54:00:12:34:56";
const std::string kDhcp = kGuestDhcp;

std::string sessionSocket() {
  return std::string("/var/run/tavik-vmnet/") + kVm + ".sock";
}

Json call(const Json& message) {
  auto reply = parseJson(request(compactText(message), kConsoleUid));
  return reply ? *reply : Json();
}

Json startShared() {
  return call({{"v", 1}, {"op", "vmnet.start"}, {"id", kVm}, {"mode", "shared"}, {"mac", kMac}});
}

std::vector<pid_t> dnsmasqChildren(pid_t parent) {
  std::vector<pid_t> found;
  std::string out = shell("pgrep -P " + std::to_string(parent) + " -x dnsmasq");
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) break;
    if (out[at] != '<') found.push_back(std::stoi(out.substr(at, nl - at)));
    at = nl + 1;
  }
  return found;
}

TEST(GuestNetwork, SharedGivesALeaseDnsAndNatAndBridgedPutsTheGuestOnTheLan) {
  TAVIK_REQUIRE_NAMESPACES();
  if (std::string why = netGuestUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  for (const char* program : {"/usr/sbin/dnsmasq", "/usr/sbin/nft"}) {
    if (::access(program, X_OK) != 0) GTEST_SKIP() << "no " << program << " (scripts/setup.sh)";
  }
  OutsideNetwork outside;
  ASSERT_EQ(outside.error(), "");
  setConsoleUser(kConsoleUid);
  auto daemon = DaemonProcess::start();
  ASSERT_TRUE(daemon->waitForSocket(kClientSocket)) << daemon->output();
  ASSERT_EQ(startShared()["ok"], true) << daemon->output();

  std::string why;
  auto guest = NetGuest::boot(kConsoleUid, kMac, sessionSocket(), &why);
  ASSERT_TRUE(guest) << why << "\n" << daemon->output();
  ASSERT_TRUE(daemon->waitForOutput(std::string("vmnet ") + kVm + ": engine connected (shared)"));

  // A lease in the subnet, the host as router and DNS server.
  GuestAnswer lease = guest->run(kDhcp);
  ASSERT_EQ(lease.status, 0) << lease.output << daemon->output();
  std::string address = sharedLeaseAddress(lease.output);
  ASSERT_NE(address, "") << lease.output;
  EXPECT_EQ(guest->run("cat /etc/resolv.conf").output, "nameserver 192.168.64.1\n");

  // The host, over the bridge; a name through the forwarder; TCP to the outside, seen there as
  // coming from the host's uplink address.
  EXPECT_EQ(guest->run("ping -c 1 -W 5 192.168.64.1").status, 0);
  GuestAnswer name = guest->run(std::string("nslookup -type=a ") + kOutsideName);
  EXPECT_EQ(name.status, 0) << name.output;
  EXPECT_NE(name.output.find(std::string("Address: ") + kOutsideAddress), std::string::npos)
      << name.output;
  // (By address: the static busybox's wget cannot look names up; and its -q and -T crash it.)
  std::string peerUrl = std::string("http://") + kOutsideAddress + ":8080/cgi-bin/peer";
  GuestAnswer peer = guest->run("wget -O - " + peerUrl + " 2>/dev/null");
  EXPECT_EQ(peer.output, std::string("peer ") + kUplinkHost + "\n") << daemon->output();

  // dnsmasq killed during the session: started again, and the guest renews to the same address.
  auto dnsmasq = dnsmasqChildren(daemon->pid());
  ASSERT_EQ(dnsmasq.size(), 1u);
  ::kill(dnsmasq[0], SIGKILL);
  ASSERT_TRUE(daemon->waitForOutput("vmnet shared network: dnsmasq ended (killed by signal 9)"));
  ASSERT_TRUE(eventually([&] { return dnsmasqChildren(daemon->pid()).size() == 1; }));
  GuestAnswer renewed = guest->run(kDhcp);
  EXPECT_EQ(sharedLeaseAddress(renewed.output), address) << renewed.output;

  // A second session for the same VM: the same MAC gets the same address, and NAT works again.
  ASSERT_EQ(startShared()["ok"], true);
  ASSERT_TRUE(daemon->waitForOutput("session ended (replaced by a new session)"));
  ASSERT_TRUE(guest->reconnect(sessionSocket(), &why)) << why;
  ASSERT_TRUE(eventually(
      [&] {
        return daemon->output().find(std::string("vmnet ") + kVm + ": engine connected (shared)") !=
               daemon->output().rfind(std::string("vmnet ") + kVm + ": engine connected (shared)");
      },
      20s))
      << daemon->output();
  GuestAnswer again = guest->run(kDhcp);
  EXPECT_EQ(sharedLeaseAddress(again.output), address) << again.output;
  EXPECT_EQ(guest->run("wget -O - " + peerUrl + " 2>/dev/null").output,
            std::string("peer ") + kUplinkHost + "\n");

  // Bridged onto the uplink, a plain Ethernet NIC: a macvtap device on it, and the guest gets
  // its lease from the outside network, as on a LAN, and reaches it directly.
  Json interfaces = call({{"v", 1}, {"op", "vmnet.interfaces"}});
  EXPECT_EQ(interfaces["interfaces"],
            (Json{{{"name", "uplink0"}, {"display", "Ethernet"}, {"type", "Ethernet"}}}));
  Json bridged = {{"v", 1},      {"op", "vmnet.start"},   {"id", kVm}, {"mode", "bridged"},
                  {"mac", kMac}, {"interface", "uplink0"}};
  ASSERT_EQ(call(bridged)["ok"], true) << daemon->output();
  EXPECT_TRUE(
      daemon->waitForOutput("bridged interface started on uplink0 (max packet 1514, mtu 1500)"));
  EXPECT_TRUE(std::filesystem::exists("/sys/class/net/tvkm0/macvtap"));
  ASSERT_TRUE(guest->reconnect(sessionSocket(), &why)) << why;
  GuestAnswer lan = guest->run(kDhcp);
  std::smatch onLan;
  ASSERT_TRUE(std::regex_search(lan.output, onLan,
                                std::regex(R"(lease ip=(10\.99\.0\.\d+)/24 router=10\.99\.0\.2 )")))
      << lan.output;
  EXPECT_EQ(guest->run("wget -O - " + peerUrl + " 2>/dev/null").output,
            "peer " + onLan[1].str() + "\n");
  EXPECT_EQ(call({{"v", 1}, {"op", "vmnet.stop"}, {"id", kVm}})["stopped"], 1);
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/tvkm0"));

  // The daemon killed: its dnsmasq goes with it, and so do the session's devices. A new daemon
  // gives the guest's MAC the same address again, from the leases the first one left.
  pid_t last = dnsmasqChildren(daemon->pid()).at(0);
  ::kill(daemon->pid(), SIGKILL);
  daemon->waitExit();
  EXPECT_TRUE(eventually([&] { return ::kill(last, 0) != 0; }));
  EXPECT_TRUE(std::filesystem::is_empty("/sys/class/net/tavik0/brif"));
  daemon = DaemonProcess::start();
  ASSERT_TRUE(daemon->waitForSocket(kClientSocket)) << daemon->output();
  ASSERT_EQ(startShared()["ok"], true) << daemon->output();
  ASSERT_TRUE(guest->reconnect(sessionSocket(), &why)) << why;
  GuestAnswer restarted = guest->run(kDhcp);
  EXPECT_EQ(sharedLeaseAddress(restarted.output), address) << restarted.output;

  // A clean stop takes the rest: no table, no bridge, no dnsmasq.
  guest.reset();
  last = dnsmasqChildren(daemon->pid()).at(0);
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_EQ(daemon->waitExit(), 0) << daemon->output();
  EXPECT_NE(::kill(last, 0), 0);
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/tavik0"));
  EXPECT_NE(shell("nft list table ip tavik_usb_helper").find("<status"), std::string::npos);
}

// A host program put into the guest runs there: the program, its shared libraries and their
// loader all went into the initramfs (the guest benchmark's iperf3 is such a program).
TEST(GuestNetwork, AProgramPutIntoTheGuestRunsThere) {
  TAVIK_REQUIRE_NAMESPACES();
  if (std::string why = netGuestUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  const char* program = "/usr/bin/iperf3";
  if (::access(program, X_OK) != 0) GTEST_SKIP() << "no " << program << " (scripts/setup.sh)";
  // The NIC's stream needs a socket that listens; nothing goes over it here.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string path = dir / "engine.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ::chmod(path.c_str(), 0666);

  std::string why;
  NetGuestOptions options;
  options.programs = {program};
  auto guest = NetGuest::boot(kConsoleUid, kMac, path, &why, options);
  ASSERT_TRUE(guest) << why;
  GuestAnswer version = guest->run("iperf3 --version");
  EXPECT_EQ(version.status, 0) << version.output;
  EXPECT_NE(version.output.find("iperf 3."), std::string::npos) << version.output;
  guest.reset();
  ::close(listener);
}

}  // namespace
}  // namespace tavik::testing
