// The peer code-signing check of the real daemon: a daemon whose executable carries a team label
// serves only clients whose executables carry the same one.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/json.h"
#include "harness/client.h"
#include "harness/daemon_process.h"
#include "harness/namespaces.h"

namespace tavik::testing {
namespace {

const std::string kList = R"({"v": 1, "op": "list"})";

// Copies a program into the directory, with the team label when one is given.
std::string labelledCopy(const TempDir& dir, const std::string& from, const std::string& name,
                         const char* team) {
  std::string to = dir / name;
  std::filesystem::copy_file(from, to);
  // Clients run under unprivileged uids, which need the read and execute bits for others.
  std::filesystem::permissions(to, std::filesystem::perms(0755));
  if (team) {
    // The kernel lets only privileged processes set attributes in the "trusted." namespace, so
    // this needs root. The value is stored without a closing null: "T3AM" takes 4 bytes.
    EXPECT_EQ(::setxattr(to.c_str(), "trusted.tavik.team", team, std::strlen(team), 0), 0)
        << std::strerror(errno);
  }
  return to;
}

// Runs the client program as uid with the request and gives what it printed.
std::string runClient(const std::string& program, uid_t uid, const std::string& request) {
  int out[2];
  // The write end that dup2 puts on standard output loses the close-on-exec flag, so the client
  // keeps that copy while both original descriptors close at the execve.
  if (::pipe2(out, O_CLOEXEC) != 0) return "<no pipe>";
  std::string raw = "--raw";
  std::string text = request;
  char* argv[] = {const_cast<char*>(program.c_str()), raw.data(), text.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::setgroups(0, nullptr);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's own write end is closed by now, so the loop below sees the end of the pipe once
  // the client is gone.
  std::string printed;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) printed.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // Waiting comes after reading: a client that prints more than the pipe holds would block, and a
  // wait placed first would never return.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return printed;
}

Json parsed(const std::string& reply) {
  auto json = parseJson(reply);
  // Text that is not JSON comes back as a JSON string, so a failed comparison shows what was
  // really printed.
  return json ? *json : Json("<not json: " + reply + ">");
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each test gets its own directory with three copies of the client program: one with the daemon's
// label, one with another label and one with none.
class PeerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp here, so without the namespaces no program is copied and the
    // test body does not run.
    TAVIK_REQUIRE_NAMESPACES();
    setConsoleUser(kConsoleUid);
    teamClient_ = labelledCopy(dir_, TAVIK_CLIENT_PATH, "client-team", "T3AM");
    otherClient_ = labelledCopy(dir_, TAVIK_CLIENT_PATH, "client-other", "OTHER");
    unsignedClient_ = labelledCopy(dir_, TAVIK_CLIENT_PATH, "client-unsigned", nullptr);
  }

  std::unique_ptr<DaemonProcess> startDaemon(const char* team) {
    // The copy always has the same name and copy_file fails when the target exists, so a test can
    // call this once.
    auto daemon = DaemonProcess::start(
        {.binary = labelledCopy(dir_, daemonBinary(), "tavik-usb-helper", team)});
    EXPECT_TRUE(daemon->waitForSocket(kClientSocket)) << daemon->output();
    return daemon;
  }

  TempDir dir_;
  std::string teamClient_, otherClient_, unsignedClient_;
};

TEST_F(PeerCheckTest, ALabelledDaemonServesItsTeamAndRefusesOtherLabelsAndNone) {
  auto daemon = startDaemon("T3AM");
  // rfind with position 0 can match only at the very start, so this checks that the output begins
  // with the line.
  EXPECT_EQ(daemon->output().rfind("tavik-usb-helper: serving clients signed by team T3AM\n", 0),
            0u)
      << daemon->output();

  Json report = parsed(runClient(teamClient_, kConsoleUid, kList));
  EXPECT_EQ(report["ok"], true) << report;
  EXPECT_EQ(report["peerCheck"], "team:T3AM");

  // A wrong label and a missing one are both refused, but with different codes: -67050 here and
  // -67062 below.
  EXPECT_EQ(parsed(runClient(otherClient_, kConsoleUid, kList)),
            (Json{{"ok", false},
                  {"error", "unsigned-client: peer is not signed by team T3AM (-67050)"}}));
  EXPECT_EQ(parsed(runClient(unsignedClient_, kConsoleUid, kList)),
            (Json{{"ok", false},
                  {"error", "unsigned-client: peer is not signed by team T3AM (-67062)"}}));
  // A signed client still faces the user checks.
  EXPECT_EQ(parsed(runClient(teamClient_, kOtherUid, kList))["error"], "not console user");

  // The two refusals are searched for as one text, so they must be adjacent and in the order of
  // the requests. The leading newline makes sure that the first one starts a line.
  std::string out = daemon->output();
  EXPECT_NE(out.find("\ntavik-usb-helper: refused a client of uid 4242: peer is not signed by "
                     "team T3AM (-67050)\n"
                     "tavik-usb-helper: refused a client of uid 4242: peer is not signed by "
                     "team T3AM (-67062)\n"),
            std::string::npos)
      << out;
}

TEST_F(PeerCheckTest, OnlyTheFirstEightRefusalsAreLoggedAndTheNinthIsStillAnswered) {
  auto daemon = startDaemon("T3AM");
  // This is compared as raw text and not as parsed JSON, so the order of the keys and the spacing
  // count.
  const std::string refused =
      R"x({"error":"unsigned-client: peer is not signed by team T3AM (-67062)","ok":false})x";
  // Odd rounds run as uid 4242 and even ones as 4343. Rounds 1 to 8 therefore hold four refusals
  // of each, and the ninth, which is answered but not logged, belongs to 4242.
  for (int i = 1; i <= 9; ++i) {
    // The test's own forked clients run its unlabelled binary.
    EXPECT_EQ(request(kList, i % 2 ? kConsoleUid : kOtherUid), refused) << i;
  }
  // Nine refusals do not keep a labelled client from being served.
  EXPECT_EQ(parsed(runClient(teamClient_, kConsoleUid, kList))["ok"], true);
  std::string out = daemon->output();
  EXPECT_EQ(count(out, "tavik-usb-helper: refused a client of uid "), 8u) << out;
  // Rounds 2, 4, 6 and 8 fall within the first eight, so all four refusals of uid 4343 are in the
  // log.
  EXPECT_EQ(count(out, "refused a client of uid 4343: "), 4u) << out;
}

TEST_F(PeerCheckTest, AnUnlabelledDaemonServesEveryClientSubjectToTheUserChecks) {
  auto daemon = startDaemon(nullptr);
  EXPECT_EQ(daemon->output().rfind("tavik-usb-helper: development build without a Team ID", 0), 0u)
      << daemon->output();
  for (const auto& client : {teamClient_, otherClient_, unsignedClient_}) {
    Json report = parsed(runClient(client, kConsoleUid, kList));
    EXPECT_EQ(report["ok"], true) << client << ": " << report;
    EXPECT_EQ(report["peerCheck"], "uid");
    // The label makes no difference here: the same three programs are turned away as soon as they
    // run under the other uid.
    EXPECT_EQ(parsed(runClient(client, kOtherUid, kList))["error"], "not console user") << client;
  }
  // The "not console user" answers above leave no "refused" line; that word belongs to the
  // signature check.
  EXPECT_EQ(daemon->output().find("refused"), std::string::npos) << daemon->output();
}

}  // namespace
}  // namespace tavik::testing
