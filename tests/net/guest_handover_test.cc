// A real guest attached as a user does with one QEMU option: `-nic bridge,br=...,helper=` with
// tavik-net-helper, which hands QEMU the session's device. On the shared network: a lease, DNS,
// TCP through NAT to the outside, and a guest of a stream session on the same bridge; bridged
// onto a plain NIC (a veth standing for one): a lease from the outside network. QEMU killed:
// the session's end line, and no device left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

constexpr const char* kHandedVm = "5d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
constexpr const char* kHandedMac = "02:54:00:ab:cd:01";
constexpr const char* kStreamVm = "7b0c3f5e-8a21-4d6b-b1e4-3c9d2a7f6e08";
constexpr const char* kStreamMac = "02:54:00:12:34:56";

Json call(const Json& message) {
  auto reply = parseJson(request(compactText(message), kConsoleUid));
  return reply ? *reply : Json();
}

// The netdev a user writes: the helper with its options, the bridge QEMU passes on. Without
// --mac the helper finds the MAC on QEMU's command line (the -device that names the netdev).
std::string helperNetdev(const std::string& bridge, bool macOption) {
  return "bridge,br=" + bridge + ",helper=" TAVIK_NET_HELPER " --id=" + kHandedVm +
         (macOption ? std::string(" --mac=") + kHandedMac : std::string());
}

Json listed(const std::string& id) {
  Json list = call({{"v", 1}, {"op", "vmnet.list"}});
  for (const auto& s : list["sessions"]) {
    if (s["id"] == id) return s;
  }
  return Json();
}

// The device name in the daemon's hand-over line for the vm id; empty when none.
std::string handedDevice(const std::string& output, const std::string& mode, pid_t engine) {
  std::smatch m;
  std::regex line("vmnet " + std::string(kHandedVm) + ": " + mode +
                  " device (tvkm?[0-9]+) handed over.* to pid " + std::to_string(engine) +
                  " of uid " + std::to_string(kConsoleUid));
  return std::regex_search(output, m, line) ? m[1].str() : "";
}

class GuestHandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inPrivateNamespaces()) GTEST_SKIP() << "needs root and private namespaces";
    if (std::string why = netGuestUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    for (const char* program : {"/usr/sbin/dnsmasq", "/usr/sbin/nft"}) {
      if (::access(program, X_OK) != 0) GTEST_SKIP() << "no " << program << " (scripts/setup.sh)";
    }
    ASSERT_EQ(outside_.error(), "");
    setConsoleUser(kConsoleUid);
    daemon_ = DaemonProcess::start();
    ASSERT_TRUE(daemon_->waitForSocket(kClientSocket)) << daemon_->output();
  }

  // Kills QEMU as an OOM killer would; the session must end with its end line and its device.
  void killAndExpectTheDeviceGone(std::unique_ptr<NetGuest> guest, const std::string& device) {
    ::kill(guest->qemuPid(), SIGKILL);
    EXPECT_TRUE(daemon_->waitForOutput(std::string("vmnet ") + kHandedVm +
                                       ": session ended (its engine exited)"))
        << daemon_->output();
    guest.reset();
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/sys/class/net/" + device); }))
        << device;
    EXPECT_EQ(listed(kHandedVm), Json());
  }

  OutsideNetwork outside_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(GuestHandOver, SharedGivesALeaseDnsNatAndReachesAStreamSessionsGuest) {
  // A guest of a socket session on the shared bridge first, for the other to reach.
  ASSERT_EQ(call({{"v", 1},
                  {"op", "vmnet.start"},
                  {"id", kStreamVm},
                  {"mode", "shared"},
                  {"mac", kStreamMac}})["ok"],
            true)
      << daemon_->output();
  std::string why;
  auto streamGuest = NetGuest::boot(
      kConsoleUid, kStreamMac, std::string("/var/run/tavik-vmnet/") + kStreamVm + ".sock", &why);
  ASSERT_TRUE(streamGuest) << why << daemon_->output();
  std::string streamAddress = sharedLeaseAddress(streamGuest->run(kGuestDhcp).output);
  ASSERT_NE(streamAddress, "");

  NetGuestOptions options;
  options.netdev = helperNetdev("shared", true);
  auto guest = NetGuest::boot(kConsoleUid, kHandedMac, "", &why, options);
  ASSERT_TRUE(guest) << why << daemon_->output();
  std::string device = handedDevice(daemon_->output(), "shared", guest->qemuPid());
  ASSERT_NE(device, "") << daemon_->output();
  EXPECT_EQ(std::filesystem::read_symlink("/sys/class/net/" + device + "/master").filename(),
            "tavik0");

  GuestAnswer lease = guest->run(kGuestDhcp);
  std::string address = sharedLeaseAddress(lease.output);
  ASSERT_NE(address, "") << lease.output << daemon_->output();
  EXPECT_NE(address, streamAddress);
  EXPECT_EQ(guest->run("cat /etc/resolv.conf").output, "nameserver 192.168.64.1\n");
  GuestAnswer name = guest->run(std::string("nslookup -type=a ") + kOutsideName);
  EXPECT_NE(name.output.find(std::string("Address: ") + kOutsideAddress), std::string::npos)
      << name.output;
  std::string peerUrl = std::string("http://") + kOutsideAddress + ":8080/cgi-bin/peer";
  EXPECT_EQ(guest->run("wget -O - " + peerUrl + " 2>/dev/null").output,
            std::string("peer ") + kUplinkHost + "\n");
  GuestAnswer ping = guest->run("ping -c 1 -W 5 " + streamAddress);
  EXPECT_EQ(ping.status, 0) << ping.output;

  // Listed as a session of its own, counted from the device: all of the above went through it.
  Json session = listed(kHandedVm);
  ASSERT_TRUE(session.is_object()) << daemon_->output();
  EXPECT_EQ(session["mac"], kHandedMac);
  EXPECT_EQ(session["socket"], nullptr);
  EXPECT_GE(session["toGuest"].get<uint64_t>(), 4u) << session;
  EXPECT_GE(session["fromGuest"].get<uint64_t>(), 4u) << session;

  killAndExpectTheDeviceGone(std::move(guest), device);
  // The socket session's guest is untouched.
  EXPECT_EQ(streamGuest->run("ping -c 1 -W 5 192.168.64.1").status, 0);
}

TEST_F(GuestHandOver, BridgedOntoANicTheGuestGetsItsLeaseFromTheOutsideNetwork) {
  NetGuestOptions options;
  options.netdev = helperNetdev("uplink0", false);
  std::string why;
  auto guest = NetGuest::boot(kConsoleUid, kHandedMac, "", &why, options);
  ASSERT_TRUE(guest) << why << daemon_->output();
  std::string device = handedDevice(daemon_->output(), "bridged", guest->qemuPid());
  ASSERT_NE(device, "") << daemon_->output();
  EXPECT_TRUE(std::filesystem::exists("/sys/class/net/" + device + "/macvtap")) << device;

  GuestAnswer lan = guest->run(kGuestDhcp);
  std::smatch onLan;
  ASSERT_TRUE(std::regex_search(lan.output, onLan,
                                std::regex(R"(lease ip=(10\.99\.0\.\d+)/24 router=10\.99\.0\.2 )")))
      << lan.output << daemon_->output();
  EXPECT_EQ(guest
                ->run(std::string("wget -O - http://") + kOutsideAddress +
                      ":8080/cgi-bin/peer 2>/dev/null")
                .output,
            "peer " + onLan[1].str() + "\n");
  // A macvtap device outlives every descriptor: the daemon must remove it.
  killAndExpectTheDeviceGone(std::move(guest), device);
}

}  // namespace
}  // namespace tavik::testing
