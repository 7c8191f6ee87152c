// The network helper as QEMU runs it: its command line, the request it sends, the device it
// passes on to QEMU's socket, and the refusals, against a stand-in daemon on a socket of the
// test's own. (QEMU itself running the helper: tests/net/helper_qemu_test.cc.)
#include "net_helper.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/unique_fd.h"
#include "tools_test_support.h"

namespace tavik::tools {
namespace {

using ::testing::HasSubstr;

// Keeps the exit status beside the two streams, each captured on its own, so a test can demand a
// diagnosis on standard error and nothing on standard output.
struct Ran {
  int status;
  std::string out, err;
};

// Calls runNetHelper inside the test process, with string streams in place of the real ones. An
// engine of 0 means no process is known: the request then carries no pid, as the exact text
// expected in TheNicsMacComesFromQemusCommandLine shows.
Ran helper(const std::vector<std::string>& args, const std::string& socket, pid_t engine = 0,
           const std::vector<std::string>& engineArgs = {}) {
  std::ostringstream out, err;
  int status = runNetHelper(args, socket, engine, engineArgs, {out, err});
  return {status, out.str(), err.str()};
}

// QEMU's end of the helper's --fd socket: what the helper passed on arrives here.
struct EngineSocket {
  os::UniqueFd engine, helper;
  EngineSocket() {
    int pair[2];
    // Both ends are close-on-exec, so a test that runs the built program has to clear the flag on
    // the helper's end first.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      engine.reset(pair[0]);
      helper.reset(pair[1]);
    }
  }
  // The number means something only in this process or in a child forked from it, which inherits
  // the same descriptors.
  std::string fdOption() const { return "--fd=" + std::to_string(helper.get()); }
  // The one descriptor received with its byte of data; empty when nothing is there yet.
  os::UniqueFd take(int* bytes) {
    // On a stream socket a descriptor has to travel with at least one byte of ordinary data, so
    // one byte is read along with the control message.
    char byte;
    iovec data{&byte, 1};
    // The CMSG macros read cmsghdr structures in place, hence the alignment. The room for two
    // integers leaves space for one descriptor more than the helper should pass.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_DONTWAIT makes an empty socket answer at once with -1 instead of blocking. The refusal
    // tests rely on this: -1 in bytes means nothing was sent. It cannot be 0 for a closed peer
    // while this struct still holds the helper's end open.
    ssize_t n = ::recvmsg(engine.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    *bytes = static_cast<int>(n);
    os::UniqueFd fd;
    if (n < 0) return fd;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      // The length must be that of exactly one int. A control message with two descriptors is
      // longer and leaves fd empty, so the caller's check fails.
      if (c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
        int received;
        // Copied byte by byte because CMSG_DATA is not promised to be aligned for an int.
        std::memcpy(&received, CMSG_DATA(c), sizeof received);
        fd.reset(received);
      }
    }
    return fd;
  }
};

// A descriptor that went through a socket comes back under another number, so device and inode are
// compared instead. On Linux both ends of a pipe share one inode: this shows that it is the same
// pipe, not which end of it.
bool sameFile(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

TEST(NetHelperRequest, BridgeNameChoosesTheModeAndOptionsRideAlong) {
  struct Case {
    std::vector<std::string> args;
    pid_t engine;
    Json request;
  };
  // The word "shared" is matched with its case: "Shared" in the last case is taken as an interface
  // to bridge. That case also gives values as separate arguments, where the others use "=". An
  // engine of 0 leaves "pid" out of the request.
  const Case cases[] = {
      {{"--br=shared"}, 77, {{"v", 1}, {"op", "vmnet.attach"}, {"mode", "shared"}, {"pid", 77}}},
      {{"--br=uplink0"},
       0,
       {{"v", 1}, {"op", "vmnet.attach"}, {"mode", "bridged"}, {"interface", "uplink0"}}},
      // QEMU's name when no bridge is given is an interface name like any other.
      {{"--br=br0"},
       0,
       {{"v", 1}, {"op", "vmnet.attach"}, {"mode", "bridged"}, {"interface", "br0"}}},
      {{"--br", "Shared", "--id=7b0c3f5e-8a21-4d6b-b1e4-3c9d2a7f6e08", "--mac",
        "02:54:00:12:34:56"},
       9,
       {{"v", 1},
        {"op", "vmnet.attach"},
        {"mode", "bridged"},
        {"interface", "Shared"},
        {"id", "7b0c3f5e-8a21-4d6b-b1e4-3c9d2a7f6e08"},
        {"mac", "02:54:00:12:34:56"},
        {"pid", 9}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--use-vnet", "--fd=3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HelperParse parse = parseHelperArgs(args, "/default.sock");
    ASSERT_EQ(parse.error, "") << c.request;
    EXPECT_EQ(parse.options.socketPath, "/default.sock");
    EXPECT_EQ(attachRequest(parse.options, c.engine), c.request);
  }
  // A --socket option wins over the default path handed to the parser, which the loop above saw
  // used when the option was absent.
  EXPECT_EQ(parseHelperArgs({"--use-vnet", "--fd=3", "--br=shared", "--socket=/x.sock"}, "/d")
                .options.socketPath,
            "/x.sock");
}

TEST(NetHelperRequest, UsageErrorsExitTwoBeforeAnythingIsSent) {
  TempDir dir;
  StandInDaemon daemon(dir / "d.sock", "{\"ok\":true}\n");
  ASSERT_TRUE(daemon.listening());
  EngineSocket qemu;
  // A real socket, so that the cases about other options cannot fail on the descriptor instead.
  std::string fd = qemu.fdOption();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The number after --fd= has to be digits to its end: "3x" is refused, not read as 3. "--fd=0"
  // is well formed and gets past that check, and is refused because descriptor 0 is no open
  // socket.
  const Case cases[] = {
      {{"--use-vnet", "--br=shared"}, "--fd=N is missing"},
      {{"--use-vnet", "--fd=x", "--br=shared"}, "--fd: not a descriptor number: x"},
      {{"--use-vnet", "--fd=-1", "--br=shared"}, "--fd: not a descriptor number: -1"},
      {{"--use-vnet", "--fd=3x", "--br=shared"}, "--fd: not a descriptor number: 3x"},
      {{"--use-vnet", fd}, "--br=NAME is missing"},
      {{"--use-vnet", fd, "--br="}, "--br=NAME is missing"},
      {{fd, "--br=shared"}, "--use-vnet is missing"},
      {{"--use-vnet", fd, "--br=shared", "--vhost"}, "unknown option: --vhost"},
      {{"--use-vnet", fd, "--br=shared", "--mac"}, "--mac needs a value"},
      {{"--use-vnet", fd, "--br=shared", "--socket="}, "--socket: an empty path"},
      {{"--use-vnet", "--fd=0", "--br=shared"}, "--fd=0 is not an open socket"},
  };
  for (const auto& c : cases) {
    Ran r = helper(c.args, dir / "d.sock");
    EXPECT_EQ(r.status, kHelperExitUsage) << c.error;
    EXPECT_THAT(r.err, HasSubstr("tavik-net-helper: " + c.error)) << r.err;
  }
  // An empty descriptor alone could also mean a message without one; bytes at -1 shows that not
  // even the data byte was sent.
  int bytes;
  EXPECT_FALSE(qemu.take(&bytes));
  EXPECT_EQ(bytes, -1);
  // The stand-in is still waiting: nothing connected to it. Release it.
  EXPECT_EQ(helper({"--use-vnet", fd, "--br=shared"}, dir / "d.sock").status, kHelperExitRefused);
  EXPECT_THAT(daemon.received(), HasSubstr("\"op\":\"vmnet.attach\""));
}

TEST(NetHelperRun, PassesTheDaemonsDeviceToTheEngineSocketWithOneByte) {
  TempDir dir;
  int device[2];  // a pipe stands in for the TAP queue: what is written at one end shows
  ASSERT_EQ(::pipe2(device, O_CLOEXEC), 0);
  os::UniqueFd readEnd(device[0]), writeEnd(device[1]);
  StandInDaemon daemon(
      dir / "d.sock",
      R"({"ok":true,"id":"A","mac":"02:00:00:00:00:01","interface":"tvk0","mtu":1500})"
      "\n",
      {writeEnd.get()});
  ASSERT_TRUE(daemon.listening());
  EngineSocket qemu;
  // QEMU's command line says the NIC's MAC: the session is asked for the same.
  Ran r =
      helper({"--use-vnet", qemu.fdOption(), "--br=shared", "--id=A"}, dir / "d.sock", 4321,
             {"qemu-system-x86_64", "-nic", "bridge,br=shared,helper=/h,mac=02:AB:00:00:00:07"});
  EXPECT_EQ(r.status, kHelperExitOk) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  // Compared as text, so the wire form is fixed here: keys in alphabetical order, no blanks, one
  // newline at the end. The MAC given as 02:AB:... goes out in lower case, and the pid is the
  // engine's, 4321.
  EXPECT_EQ(
      daemon.received(),
      R"({"id":"A","mac":"02:ab:00:00:00:07","mode":"shared","op":"vmnet.attach","pid":4321,"v":1})"
      "\n");
  int bytes;
  os::UniqueFd passed = qemu.take(&bytes);
  EXPECT_EQ(bytes, 1);
  ASSERT_TRUE(passed);
  EXPECT_TRUE(sameFile(passed.get(), writeEnd.get()));
  // Writing through the received descriptor and reading at the other end proves it is the pipe's
  // write end and usable, which sameFile cannot tell.
  ASSERT_EQ(::write(passed.get(), "f", 1), 1);
  char got = 0;
  EXPECT_EQ(::read(readEnd.get(), &got, 1), 1);
  EXPECT_EQ(got, 'f');
}

// Every refusal: the reason on standard error, exit 1, nothing passed to QEMU.
TEST(NetHelperRun, RefusalsAreTheDaemonsErrorAndExitOneWithNothingPassed) {
  // Made once, ahead of the table: the cases hold the plain descriptor numbers, which must stay
  // open until the loop is done.
  int device[2];
  ASSERT_EQ(::pipe2(device, O_CLOEXEC), 0);
  os::UniqueFd readEnd(device[0]), writeEnd(device[1]);
  // A complete success line, so that in the cases using it the number of descriptors is the one
  // thing wrong.
  const std::string ok = R"({"ok":true,"id":"A","mac":"02:00:00:00:00:01","interface":"tvk0"})"
                         "\n";
  struct Case {
    std::string name;
    std::string bridge;
    std::string answer;  // empty: no daemon at all
    std::vector<int> descriptors;
    // Pieces that must each appear somewhere in the error output; the connection failure is
    // matched in parts because its text may hold the temporary path.
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"not the console user",
       "shared",
       "{\"ok\":false,\"error\":\"not-console-user: uid 4343 is not the console user\"}\n",
       {},
       {"tavik-net-helper: not-console-user: uid 4343 is not the console user\n"}},
      {"unknown interface",
       "eth7",
       "{\"ok\":false,\"error\":\"interface cannot be bridged\"}\n",
       {},
       {"tavik-net-helper: interface cannot be bridged\n"}},
      {"br0, QEMU's default, unknown: the two forms named",
       "br0",
       "{\"ok\":false,\"error\":\"interface cannot be bridged\"}\n",
       {},
       {"interface cannot be bridged\n", "br=shared is the shared network"}},
      {"a refusal that carries a descriptor anyway",
       "shared",
       "{\"ok\":false,\"error\":\"bad mac\"}\n",
       {writeEnd.get()},
       {"tavik-net-helper: bad mac\n"}},
      {"no daemon", "shared", "", {}, {"cannot connect to ", "is tavik-usb-helper running?"}},
      {"success without a device", "shared", ok, {}, {"came with 0 descriptors, not the one"}},
      {"success with two devices",
       "shared",
       ok,
       {writeEnd.get(), readEnd.get()},
       {"came with 2 descriptors, not the one"}},
      {"not JSON", "shared", "garbage\n", {}, {"not a JSON object: garbage"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::unique_ptr<StandInDaemon> daemon;
    // With an empty answer nothing listens, and the directory is new for each case, so the
    // connection itself fails.
    if (!c.answer.empty()) {
      daemon = std::make_unique<StandInDaemon>(dir / "d.sock", c.answer, c.descriptors);
      ASSERT_TRUE(daemon->listening());
    }
    EngineSocket qemu;
    Ran r = helper({"--use-vnet", qemu.fdOption(), "--br=" + c.bridge}, dir / "d.sock");
    EXPECT_EQ(r.status, kHelperExitRefused) << c.name;
    for (const auto& e : c.errors) EXPECT_THAT(r.err, HasSubstr(e)) << c.name;
    int bytes;
    EXPECT_FALSE(qemu.take(&bytes)) << c.name;
    EXPECT_EQ(bytes, -1) << c.name;
  }
}

TEST(NetHelperEngine, TheNicsMacComesFromQemusCommandLine) {
  using Args = std::vector<std::string>;
  // The value holds a blank and an option of its own. QEMU separates suboptions by commas, so the
  // blank does not end the helper value.
  const std::string helperOption = "helper=/usr/lib/tavik-usb-helper/tavik-net-helper --id=X";
  struct Case {
    const char* name;
    Args args;
    std::string bridge;
    std::optional<std::string> mac;
  };
  // An answer is expected only where a single NIC fits the bridge. In the -netdev case uplink0
  // leads to id n0, and n0 to the -device with ...:02, though ...:01 comes first and belongs to
  // "other". Without br= the bridge counts as br0, and without mac= QEMU's default is taken only
  // if no other NIC exists. A doubled comma is a literal one, so mac= after "a,,b" is still read
  // as a key.
  const Case cases[] = {
      {"-nic with mac=",
       {"q", "-nic", "bridge,br=shared," + helperOption + ",mac=02:00:00:00:00:0A"},
       "shared",
       "02:00:00:00:00:0a"},
      {"-netdev and the -device naming it",
       {"q", "-device", "e1000,netdev=other,mac=02:00:00:00:00:01", "--netdev",
        "tap,id=n0,br=uplink0," + helperOption, "-device",
        "virtio-net-pci,netdev=n0,mac=02:00:00:00:00:02", "-netdev", "user,id=other"},
       "uplink0",
       "02:00:00:00:00:02"},
      {"the only NIC, without mac=: QEMU's default",
       {"q", "-nic", "bridge," + helperOption},
       "br0",
       "52:54:00:12:34:56"},
      {"without mac= beside another NIC: unknown",
       {"q", "-nic", "user", "-nic", "bridge,br=shared," + helperOption},
       "shared",
       std::nullopt},
      {"another bridge's NIC",
       {"q", "-nic", "bridge,br=other," + helperOption + ",mac=02:00:00:00:00:03"},
       "shared",
       std::nullopt},
      {"two NICs on this bridge",
       {"q", "-nic", "bridge,br=shared," + helperOption + ",mac=02:00:00:00:00:04", "-nic",
        "bridge,br=shared," + helperOption + ",mac=02:00:00:00:00:05"},
       "shared",
       std::nullopt},
      {"a comma in the helper string (,,)",
       {"q", "-nic", "bridge,br=shared,helper=/h --id=a,,b,mac=02:00:00:00:00:06"},
       "shared",
       "02:00:00:00:00:06"},
      {"no NIC with a helper", {"q", "-nic", "user,mac=02:00:00:00:00:07"}, "br0", std::nullopt},
      {"an option without its value", {"q", "-nic"}, "br0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(engineNicMac(c.args, c.bridge), c.mac) << c.name;

  // Not found: the daemon's derived MAC, and the user told how to name one.
  TempDir dir;
  int device[2];
  ASSERT_EQ(::pipe2(device, O_CLOEXEC), 0);
  os::UniqueFd readEnd(device[0]), writeEnd(device[1]);
  // The reply has no id, mac or interface: "ok" and exactly one descriptor are enough for the
  // helper to succeed.
  StandInDaemon daemon(dir / "d.sock", "{\"ok\":true}\n", {writeEnd.get()});
  EngineSocket qemu;
  Ran r = helper({"--use-vnet", qemu.fdOption(), "--br=shared"}, dir / "d.sock", 0,
                 {"q", "-nic", "user", "-nic", "bridge,br=shared," + helperOption});
  EXPECT_EQ(r.status, kHelperExitOk);
  EXPECT_THAT(r.err, HasSubstr("does not say this NIC's MAC"));
  // No "mac" member is sent when the command line leaves the address open, and no "pid" because
  // the engine was given as 0.
  EXPECT_EQ(daemon.received(), R"({"mode":"shared","op":"vmnet.attach","v":1})"
                               "\n");
  // Reads a live command line, this process's own; its first element is the path the test was
  // started by.
  EXPECT_EQ(procCommandLine(::getpid()).at(0).find("net_helper_test") != std::string::npos, true);
}

TEST(NetHelperEngine, TheEngineIsTheFirstAncestorPastTheShells) {
  // pid -> (parent, executable)
  std::map<pid_t, ProcessFacts> tree = {
      {100, {1, "systemd"}}, {200, {100, "qemu-system-x86_64"}},
      {300, {200, "sh"}},    {400, {300, "dash"}},
      {500, {100, "bash"}},  {600, {0, ""}},
      {700, {1, "sh"}},
  };
  // A pid outside the table gets default facts, as a vanished process would. The count comes first
  // so that tree[pid] never inserts an entry.
  auto lookup = [&](pid_t pid) { return tree.count(pid) ? tree[pid] : ProcessFacts{}; };
  struct Case {
    pid_t parent, engine;
  };
  // The walk climbs while the executable is a shell: from 400 (dash) to 300 (sh) to 200, which is
  // QEMU and ends it. For 600 the name is empty, hence no shell, and the walk stops where it
  // began.
  const Case cases[] = {
      {200, 200},  // QEMU ran the helper itself
      {300, 200},  // through /bin/sh -c
      {400, 200},  // through two shells
      {500, 100},  // a shell started by another program: that program
      {600, 600},  // a process that cannot be read: the parent as it is
      {700, 700},  // a shell whose parent is init: no engine above it, the shell
  };
  for (const auto& c : cases) EXPECT_EQ(engineAncestor(c.parent, lookup), c.engine) << c.parent;

  ProcessFacts self = procFacts(::getpid());
  EXPECT_EQ(self.parent, ::getppid());
  EXPECT_EQ(self.executable, "net_helper_test");
  // A pid that cannot exist gives a parent of 0 instead of an error.
  EXPECT_EQ(procFacts(-5).parent, 0);
}

// The built program as QEMU runs a helper string with blanks: through /bin/sh -c, the options
// after the path, the socket inherited. The pid it sends is the process that ran the shell.
TEST(NetHelperProgram, RunThroughAShellItNamesTheShellsParentAsTheEngine) {
  TempDir dir;
  int device[2];
  ASSERT_EQ(::pipe2(device, O_CLOEXEC), 0);
  os::UniqueFd readEnd(device[0]), writeEnd(device[1]);
  StandInDaemon daemon(dir / "d.sock", "{\"ok\":true,\"id\":\"B\"}\n", {writeEnd.get()});
  ASSERT_TRUE(daemon.listening());
  EngineSocket qemu;
  // The trailing "exit $?" keeps the shell alive: many shells replace themselves with the last
  // command of -c, and the helper's parent would then be the test itself, with no shell to climb
  // past. It also hands the helper's status on. Naming --mac spares the search in the engine's
  // command line.
  std::string command =
      std::string(TAVIK_NET_HELPER) + " --socket=" + (dir / "d.sock") +
      " --mac=02:00:00:00:00:02 --use-vnet --fd=" + std::to_string(qemu.helper.get()) +
      " --br=shared; exit $?";
  // The command is built before the fork, so the child has little left to do but clear the flag
  // and exec. If the exec fails, _exit leaves without running the test framework's exit handlers.
  pid_t child = ::fork();
  if (child == 0) {
    ::fcntl(qemu.helper.get(), F_SETFD, 0);  // QEMU leaves the helper's socket open across exec
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The helper's parent is sh and the parent of sh is this process, so its own pid is the one
  // expected.
  EXPECT_EQ(daemon.received(),
            R"({"mac":"02:00:00:00:00:02","mode":"shared","op":"vmnet.attach","pid":)" +
                std::to_string(::getpid()) + ",\"v\":1}\n");
  int bytes;
  // The message stays queued in the socket pair after the helper has exited, so it can be taken
  // without waiting.
  os::UniqueFd passed = qemu.take(&bytes);
  EXPECT_EQ(bytes, 1);
  ASSERT_TRUE(passed);
  EXPECT_TRUE(sameFile(passed.get(), writeEnd.get()));
}

}  // namespace
}  // namespace tavik::tools
