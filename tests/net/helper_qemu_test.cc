// A stock QEMU runs tavik-net-helper as a user does: `-nic bridge,br=...,helper="PATH ..."`,
// through /bin/sh because the helper string has blanks. A stand-in daemon on a socket of the
// test's own answers "vmnet.attach" with a TAP queue made here; QEMU must hold that device
// afterwards. And a refusal: QEMU does not start, and says the daemon's reason.
#include <fcntl.h>
#include <grp.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "harness/client.h"
#include "harness/daemon_process.h"
#include "harness/namespaces.h"
#include "net/net_guest.h"
#include "os/unique_fd.h"
#include "tools_test_support.h"

namespace tavik::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kQemu = "/usr/bin/qemu-system-x86_64";

// A TAP queue as the daemon hands it out: IFF_TAP, IFF_NO_PI, IFF_VNET_HDR.
os::UniqueFd makeTap(const std::string& name) {
  os::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
  if (!fd || ::ioctl(fd.get(), TUNSETIFF, &request) != 0) return {};
  return fd;
}

// QEMU, paused before its guest runs (-S), as `uid`; its standard error goes to `log`.
pid_t startQemu(uid_t uid, const std::string& nic, const std::string& log) {
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child != 0) return child;
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::setgroups(0, nullptr);
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(125);
  ::execl(kQemu, kQemu, "-accel", "tcg", "-nodefaults", "-display", "none", "-S", "-nic",
          nic.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

// The TAP device names the process holds, from its descriptors' fdinfo ("iff:\tNAME").
std::vector<std::string> tapsHeldBy(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", ignored)) {
    std::ifstream info(e.path());
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("iff:", 0) == 0)
        names.push_back(line.substr(line.find_first_not_of(" \t", 4)));
    }
  }
  return names;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HelperUnderQemu : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inPrivateNamespaces()) GTEST_SKIP() << "needs root and private namespaces";
    if (::access(kQemu, X_OK) != 0) GTEST_SKIP() << kQemu << " is missing";
    ::chmod(dir_.path().c_str(), 0755);
  }
  std::string socket() const { return dir_ / "daemon.sock"; }
  std::string helper() const {
    return std::string(TAVIK_NET_HELPER) + " --socket=" + socket() + " --id=A";
  }
  TempDir dir_;
};

TEST_F(HelperUnderQemu, QemuTakesTheDeviceTheDaemonHandedToTheHelper) {
  os::UniqueFd tap = makeTap("tvkt0");
  ASSERT_TRUE(tap) << std::strerror(errno);
  tools::StandInDaemon daemon(
      socket(),
      R"({"ok":true,"id":"A","mac":"02:00:00:00:00:01","interface":"tvkt0","mtu":1500})"
      "\n",
      {tap.get()});
  ASSERT_TRUE(daemon.listening());
  ::chmod(socket().c_str(), 0666);
  std::string log = dir_ / "qemu.log";
  pid_t qemu = startQemu(kConsoleUid, "bridge,br=shared,helper=" + helper(), log);
  // QEMU opens its devices before it waits in -S: the device is QEMU's once the helper is done.
  bool held =
      eventually([&] { return tapsHeldBy(qemu) == std::vector<std::string>{"tvkt0"}; }, 20s);
  EXPECT_TRUE(held) << readAll(log);
  EXPECT_THAT(daemon.received(), HasSubstr(R"("mode":"shared","op":"vmnet.attach","pid":)" +
                                           std::to_string(qemu) + ","));
  // With the test's copy closed, QEMU alone keeps the device.
  tap.reset();
  EXPECT_TRUE(std::filesystem::exists("/sys/class/net/tvkt0"));
  ::kill(qemu, SIGKILL);
  ::waitpid(qemu, nullptr, 0);
  EXPECT_TRUE(eventually([] { return !std::filesystem::exists("/sys/class/net/tvkt0"); }));
}

TEST_F(HelperUnderQemu, ARefusalKeepsQemuFromStartingAndItPrintsTheDaemonsReason) {
  tools::StandInDaemon daemon(socket(),
                              "{\"ok\":false,\"error\":\"interface cannot be bridged\"}\n");
  ASSERT_TRUE(daemon.listening());
  ::chmod(socket().c_str(), 0666);
  std::string log = dir_ / "qemu.log";
  pid_t qemu = startQemu(kConsoleUid, "bridge,br=eth7,helper=" + helper(), log);
  int status = 0;
  ASSERT_EQ(::waitpid(qemu, &status, 0), qemu);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  std::string said = readAll(log);
  EXPECT_THAT(said, HasSubstr("tavik-net-helper: interface cannot be bridged\n"));
  EXPECT_THAT(said, HasSubstr("bridge helper failed"));
  EXPECT_THAT(daemon.received(),
              HasSubstr(R"("interface":"eth7","mac":"52:54:00:12:34:56","mode":"bridged")"));
}

// The real daemon refuses: QEMU does not start, it says the daemon's reason, and no device, no
// session is left. With no daemon at all, the same with the reason that it is not there.
TEST_F(HelperUnderQemu, TheRealDaemonsRefusalsStopQemuWithTheirReasonAndLeaveNothing) {
  std::string log = dir_ / "qemu.log";
  auto refusedWith = [&](uid_t uid, const std::string& nic) {
    pid_t qemu = startQemu(uid, nic, log);
    int status = 0;
    if (::waitpid(qemu, &status, 0) != qemu) return std::string("no exit status");
    std::string said = readAll(log);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 0) return "QEMU started: " + said;
    if (said.find("bridge helper failed") == std::string::npos) return "no failure line: " + said;
    return said;
  };
  auto devices = [] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
      if (e.path().filename().string().rfind("tvk", 0) == 0) names.push_back(e.path().filename());
    }
    return names;
  };

  std::string helper = TAVIK_NET_HELPER;  // no blanks: QEMU runs it without a shell
  EXPECT_THAT(refusedWith(kConsoleUid, "bridge,br=shared,helper=" + helper),
              HasSubstr("tavik-net-helper: cannot connect to /var/run/tavik-usb-helper.sock"));

  setConsoleUser(kConsoleUid);
  auto daemon = DaemonProcess::start();
  ASSERT_TRUE(daemon->waitForSocket(kClientSocket)) << daemon->output();
  struct Case {
    uid_t uid;
    std::string nic;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {kOtherUid, "bridge,br=shared,helper=" + helper, {"tavik-net-helper: not console user\n"}},
      {kConsoleUid,
       "bridge,br=eth7,helper=" + helper,
       {"tavik-net-helper: interface cannot be bridged\n"}},
      // No bridge named: QEMU passes br0, which this machine does not have.
      {kConsoleUid,
       "bridge,helper=" + helper,
       {"tavik-net-helper: interface cannot be bridged\n", "br=shared is the shared network"}},
      {kConsoleUid,
       "bridge,br=shared,helper=" + helper + " --mac=02:00:00:00:00:0G",
       {"tavik-net-helper: bad mac\n"}},
  };
  for (const auto& c : cases) {
    std::string said = refusedWith(c.uid, c.nic);
    for (const auto& s : c.said) EXPECT_THAT(said, HasSubstr(s)) << c.nic;
    EXPECT_EQ(devices(), std::vector<std::string>{}) << c.nic;
  }
  EXPECT_EQ(parseJson(request(R"({"v":1,"op":"vmnet.list"})", kConsoleUid))->at("sessions"),
            Json::array());
}

}  // namespace
}  // namespace tavik::testing
