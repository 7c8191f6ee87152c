// Start-up of the real daemon: socket path, its override, the stale socket, the path limit, the
// development line and the install mode.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/json.h"
#include "harness/client.h"
#include "harness/daemon_process.h"
#include "harness/namespaces.h"

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;

// The closing newline is part of the text, so a test can append the next expected line and check
// that the two are adjacent.
constexpr const char* kDevelopmentLine =
    "tavik-usb-helper: development build without a Team ID; peer signatures are not checked\n";

// A copy of the daemon inside an application bundle under the directory: it runs in system mode.
std::string copyIntoABundle(const TempDir& dir) {
  std::string bundle = dir / "Tavik.app/Contents/MacOS";
  std::filesystem::create_directories(bundle);
  std::string copy = bundle + "/tavik-usb-helper";
  std::filesystem::copy_file(daemonBinary(), copy);
  ::chmod(copy.c_str(), 0755);
  return copy;
}

Json list(uid_t uid, const std::string& path = kClientSocket) {
  auto reply = parseJson(request(R"({"v": 1, "op": "list"})", uid, path));
  return reply ? *reply : Json();
}

TEST(Startup, AsRootServesTheDefaultSocketWithMode0666AndPrintsTheDevelopmentLine) {
  TAVIK_REQUIRE_NAMESPACES();
  setConsoleUser(kConsoleUid);
  auto daemon = DaemonProcess::start();
  ASSERT_TRUE(daemon->waitForSocket(kClientSocket));
  struct stat st {};
  ASSERT_EQ(::stat(kClientSocket, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask keeps the permission, set-id and sticky bits and drops the file type. Connecting to a
  // Unix socket needs write permission on it, so 0666 lets every user connect and leaves the
  // refusing to the daemon.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  Json report = list(kConsoleUid);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["managed"], "legacy");
  EXPECT_EQ(report["peerCheck"], "uid");
  // The development line is the very first thing written, without a time stamp.
  EXPECT_EQ(daemon->output().rfind(kDevelopmentLine, 0), 0u) << daemon->output();
}

TEST(Startup, SocketOverrideIsIgnoredAsRootAndAnEmptyOneIsUnset) {
  TAVIK_REQUIRE_NAMESPACES();
  setConsoleUser(kConsoleUid);
  TempDir dir;
  struct Case {
    std::string value;
    bool ignoredLine;
  } cases[] = {{dir / "other.sock", true}, {"", false}};
  for (const auto& c : cases) {
    auto daemon = DaemonProcess::start({.env = {"TAVIK_USB_HELPER_SOCKET=" + c.value}});
    ASSERT_TRUE(daemon->waitForSocket(kClientSocket)) << c.value;
    EXPECT_EQ(list(kConsoleUid)["ok"], true);
    EXPECT_FALSE(std::filesystem::exists(dir / "other.sock"));
    std::string out = daemon->output();
    EXPECT_EQ(out.find("socket override ignored as root\n") != std::string::npos, c.ignoredLine)
        << out;
    if (c.ignoredLine) {
      // A plain line (no time stamp, no prefix), written after the line of who is served.
      size_t served = out.find("tavik-usb-helper: serving the user at the console");
      size_t ignored = out.find("\nsocket override ignored as root\n");
      EXPECT_NE(served, std::string::npos) << out;
      EXPECT_NE(ignored, std::string::npos) << out;
      EXPECT_GT(ignored, served) << out;
    }
  }
}

// The two arguments a person types to learn what the program is: answered on standard output
// with status 0, and no daemon starts. Run with a time limit, since a daemon that started would
// not end by itself.
TEST(Startup, HelpAndVersionArePrintedWithoutStarting) {
  TAVIK_REQUIRE_NAMESPACES();
  ::unlink(kClientSocket);
  struct Case {
    std::string arguments;
    std::string startsWith;
  } cases[] = {
      {"--version", "tavik-usb-helper " TAVIK_VERSION "\n"},
      {"--help", "usage: tavik-usb-helper [--help | --version]\n"},
      {"--help --version", "usage: tavik-usb-helper"},
      {"ignored --version", "tavik-usb-helper " TAVIK_VERSION "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string command = "timeout 5 " + daemonBinary() + " " + c.arguments + " 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    int status = ::pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text.rfind(c.startsWith, 0), 0u) << text;
    EXPECT_FALSE(std::filesystem::exists(kClientSocket));
  }
}

TEST(Startup, AnyOtherArgumentIsIgnored) {
  TAVIK_REQUIRE_NAMESPACES();
  setConsoleUser(kConsoleUid);
  for (std::string argument : {"-h", "--versions", "help"}) {
    auto daemon = DaemonProcess::start({.args = {argument}});
    ASSERT_TRUE(daemon->waitForSocket(kClientSocket)) << argument << daemon->output();
    EXPECT_EQ(list(kConsoleUid)["ok"], true) << argument;
  }
}

// The line about the socket override comes after the legacy retirement, which a copy inside an
// application bundle runs as root. A launchctl that says the old job is loaded (and stays so)
// makes the retirement run to its end and log.
TEST(Startup, TheIgnoredOverrideIsSaidAfterTheLegacyRetirement) {
  TAVIK_REQUIRE_NAMESPACES();
  setConsoleUser(kConsoleUid);
  TempDir dir;
  std::string copy = copyIntoABundle(dir);
  // /bin is /usr/bin here: a directory of the test's own over it, in this mount namespace only,
  // for the start of the daemon.
  TempDir bin;
  std::filesystem::copy_file("/usr/bin/true", bin / "launchctl");
  ASSERT_EQ(::chmod((bin / "launchctl").c_str(), 0755), 0);
  ASSERT_TRUE(std::filesystem::exists("/bin/launchctl") == false);
  ASSERT_EQ(::mount(bin.path().c_str(), "/usr/bin", nullptr, MS_BIND, nullptr), 0);
  auto daemon = DaemonProcess::start(
      {.binary = copy, .env = {"TAVIK_USB_HELPER_SOCKET=" + (dir / "o.sock")}});
  bool retired = daemon->waitForOutput("retired the helper installed the old way", 20s);
  ::umount2("/usr/bin", MNT_DETACH);
  ASSERT_TRUE(retired) << daemon->output();
  ASSERT_TRUE(daemon->waitForSocket(kClientSocket)) << daemon->output();
  std::string out = daemon->output();
  size_t retirement = out.find("retired the helper installed the old way");
  size_t ignored = out.find("\nsocket override ignored as root\n");
  ASSERT_NE(ignored, std::string::npos) << out;
  EXPECT_GT(ignored, retirement) << out;
  EXPECT_EQ(list(kConsoleUid)["managed"], "system");
}

TEST(Startup, AnotherUserGetsTheOverridePath) {
  TAVIK_REQUIRE_NAMESPACES();
  setConsoleUser(kConsoleUid);
  // The directory belongs to root with mode 0755, so it is handed to the console user, whose
  // daemon must create its socket in it.
  TempDir dir;
  ::chown(dir.path().c_str(), kConsoleUid, kConsoleUid);
  std::string path = dir / "mine.sock";
  ::unlink(kClientSocket);
  auto daemon =
      DaemonProcess::start({.env = {"TAVIK_USB_HELPER_SOCKET=" + path}, .uid = kConsoleUid});
  ASSERT_TRUE(daemon->waitForSocket(path)) << daemon->output();
  EXPECT_EQ(list(kConsoleUid, path)["ok"], true);
  // The default path was unlinked before the start, so a file found here would come from this
  // daemon.
  EXPECT_FALSE(std::filesystem::exists(kClientSocket));
  EXPECT_EQ(daemon->output().find("ignored"), std::string::npos);
}

// A daemon that is not root serves its own user while nobody is at the seat, and says so at
// start; with a user at the seat, it says it serves the user at the console.
TEST(Startup, ADaemonNotRootSaysWhomItServesAtStart) {
  TAVIK_REQUIRE_NAMESPACES();
  TempDir dir;
  ::chown(dir.path().c_str(), kConsoleUid, kConsoleUid);
  std::string path = dir / "mine.sock";
  struct Case {
    uid_t atSeat;
    std::string line;
  } cases[] = {
      {0, "tavik-usb-helper: serving its own user (uid " + std::to_string(kConsoleUid) +
              ") while nobody is at the console (seat0), never root\n"},
      {kConsoleUid,
       "tavik-usb-helper: serving the user at the console (the active user of seat0), never "
       "root\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.atSeat);
    setConsoleUser(c.atSeat);
    auto daemon =
        DaemonProcess::start({.env = {"TAVIK_USB_HELPER_SOCKET=" + path}, .uid = kConsoleUid});
    ASSERT_TRUE(daemon->waitForSocket(path)) << daemon->output();
    EXPECT_NE(daemon->output().find(c.line), std::string::npos) << daemon->output();
    // One line says whom it serves.
    EXPECT_EQ(
        daemon->output().find("tavik-usb-helper: serving ", daemon->output().find(c.line) + 1),
        std::string::npos)
        << daemon->output();
    EXPECT_EQ(list(kConsoleUid, path)["ok"], true);
  }
}

TEST(Startup, AStaleFileAtThePathIsRemovedFirst) {
  TAVIK_REQUIRE_NAMESPACES();
  setConsoleUser(kConsoleUid);
  {
    // The inner block closes the file, and so writes it out, before the daemon starts. Binding to
    // a path that exists fails even when it is a plain file.
    std::ofstream stale(kClientSocket);
    stale << "left by an earlier run";
  }
  auto daemon = DaemonProcess::start();
  ASSERT_TRUE(daemon->waitForSocket(kClientSocket)) << daemon->output();
  EXPECT_EQ(list(kConsoleUid)["ok"], true);
}

TEST(Startup, APathLongerThan103BytesEndsWithListenErrorAndStatus1) {
  TAVIK_REQUIRE_NAMESPACES();
  TempDir dir;
  ::chown(dir.path().c_str(), kConsoleUid, kConsoleUid);
  // The name is filled up so that the length does not depend on the directory: 22 bytes for the
  // directory, a slash, 108 times "s" and ".sock" make 136. The first 103 bytes are the directory,
  // the slash and 80 times "s".
  std::string path = dir.path() + "/" + std::string(130 - dir.path().size(), 's') + ".sock";
  ASSERT_GT(path.size(), 103u);
  // The daemon runs as the console user because root ignores the override.
  auto daemon =
      DaemonProcess::start({.env = {"TAVIK_USB_HELPER_SOCKET=" + path}, .uid = kConsoleUid});
  // waitExit gives nothing on a timeout or a signal, and that does not equal 1 either.
  EXPECT_EQ(daemon->waitExit(), 1);
  EXPECT_NE(daemon->output().find("listen: No such file or directory\n"), std::string::npos)
      << daemon->output();
  // The bind used the first 103 bytes; nothing was cleaned up.
  EXPECT_TRUE(std::filesystem::exists(path.substr(0, 103)));
}

TEST(Startup, ACopyInsideAnApplicationBundleRunsInSystemMode) {
  TAVIK_REQUIRE_NAMESPACES();
  setConsoleUser(kConsoleUid);
  TempDir dir;
  std::string copy = copyIntoABundle(dir);
  auto daemon = DaemonProcess::start({.binary = copy});
  ASSERT_TRUE(daemon->waitForSocket(kClientSocket)) << daemon->output();
  EXPECT_EQ(list(kConsoleUid)["managed"], "system");
}

// A user database of the test's own, bind-mounted over /etc in its private mount namespace.
class UserDatabase {
 public:
  UserDatabase(const std::string& passwd, const std::string& group) {
    for (const auto& [name, text] : {std::pair{"passwd", passwd}, std::pair{"group", group}}) {
      std::string file = dir_ / name;
      std::ofstream(file) << text;
      ::chmod(file.c_str(), 0644);
      std::string target = std::string("/etc/") + name;
      mounted_ = ::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0 && mounted_;
    }
  }
  ~UserDatabase() {
    ::umount2("/etc/passwd", MNT_DETACH);
    ::umount2("/etc/group", MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  TempDir dir_;
  bool mounted_ = true;
};

TEST(Startup, OnAHeadlessHostTheMembersOfTheConsoleGroupAreServedAndRootIsNot) {
  TAVIK_REQUIRE_NAMESPACES();
  setConsoleUser(0);  // nobody at seat0
  constexpr uid_t kMember = 4242, kByPrimaryGroup = 4545, kNonMember = 4343;
  UserDatabase users(
      "root:x:0:0::/root:/bin/sh\n"
      "vm:x:4242:4242::/:/bin/false\nops:x:4545:4500::/:/bin/false\n"
      "other:x:4343:4343::/:/bin/false\n",
      "root:x:0:\ntavik-vms:x:4500:vm,root\nother:x:4343:\n");
  ASSERT_TRUE(users.mounted());
  auto daemon = DaemonProcess::start({.env = {"TAVIK_CONSOLE_GROUP=tavik-vms"}});
  ASSERT_TRUE(daemon->waitForSocket(kClientSocket)) << daemon->output();
  EXPECT_NE(daemon->output().find(
                "tavik-usb-helper: serving the members of group tavik-vms (TAVIK_CONSOLE_GROUP), "
                "never root\n"),
            std::string::npos)
      << daemon->output();
  Json report = list(kMember);
  EXPECT_EQ(report["ok"], true) << report;
  EXPECT_FALSE(report.contains("console")) << report;  // the rule is in the start lines
  EXPECT_EQ(list(kByPrimaryGroup)["ok"], true);
  EXPECT_EQ(list(kNonMember)["error"], "not console user");
  EXPECT_EQ(list(0)["error"], "not console user");  // a member, and root all the same
}

TEST(Startup, WithoutTheGroupSettingTheStartLinesNameTheSeatRule) {
  TAVIK_REQUIRE_NAMESPACES();
  setConsoleUser(kConsoleUid);
  auto daemon = DaemonProcess::start();
  ASSERT_TRUE(daemon->waitForSocket(kClientSocket)) << daemon->output();
  EXPECT_NE(daemon->output().find("tavik-usb-helper: serving the user at the console (the active "
                                  "user of seat0), never root\n"),
            std::string::npos)
      << daemon->output();
  // The status report has exactly its eight keys, the rule not among them.
  Json report = list(kConsoleUid);
  std::set<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"ok", "captured", "lost", "held", "vmnet", "protocol",
                                         "managed", "peerCheck"}))
      << report;
  EXPECT_EQ(list(kOtherUid)["error"], "not console user");
}

}  // namespace
}  // namespace tavik::testing
