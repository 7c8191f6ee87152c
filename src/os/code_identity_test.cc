/*
 * Checks the label-based identity along the path a connection takes: the peer's token, the code it
 * runs, and that code's label against a compiled requirement. The peers are real child processes
 * connecting to a Unix-domain socket, because the kernel names them by connection. Setting
 * trusted.* labels needs root, so the tests skip those parts for other users.
 */
#include "os/code_identity.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "os/unique_fd.h"
#include "os/waiting_process.h"

namespace tavik::os {
namespace {

const std::string kRequirementHead = "anchor apple generic and certificate leaf[subject.OU] = ";

TEST(LabelCodeIdentity, CompilesOnlyTheTeamRequirement) {
  auto identity = makeLabelCodeIdentity();
  // The text must be the fixed head followed by one quoted team and nothing more. An empty pair of
  // quotes is too short, and a trailing "or anchor apple" does not end in a quote. The text with
  // "identifier" does begin and end with quotes, so it is the search for inner quotes that turns
  // it down.
  struct Case {
    std::string text;
    bool compiles;
  } cases[] = {
      {kRequirementHead + "\"T3AM\"", true},
      {kRequirementHead + "\"T3AM\" or anchor apple", false},
      {kRequirementHead + "T3AM", false},
      {kRequirementHead + "\"\"", false},
      {kRequirementHead + "\"T3\" or identifier \"x\"", false},  // a quote inside
      {kRequirementHead + "\"T3\\\"AM\"", false},
      {"anchor apple generic and certificate leaf[subject.CN] = \"T3AM\"", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identity->compileRequirement(c.text) != nullptr, c.compiles) << c.text;
  }
}

TEST(LabelCodeIdentity, ADescriptorThatIsNoConnectionHasNoPeer) {
  auto identity = makeLabelCodeIdentity();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe end is no socket, so asking it for the peer fails.
  EXPECT_EQ(identity->peerToken(fds[0]), nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A listening socket under a fresh directory.
class Listener {
 public:
  Listener() {
    char name[] = "/tmp/tavik-code-XXXXXX";
    dir = ::mkdtemp(name);
    // mkdtemp makes the directory for its owner alone; this lets other users reach the socket too.
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    path = dir + "/s";
    fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The copy takes the closing NUL along. The path is 24 characters long, well within sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A constructor cannot use ASSERT, so a failure leaves fd empty and the test checks that
    // before it goes on.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 8) != 0) {
      fd.reset();
    }
  }
  ~Listener() { std::filesystem::remove_all(dir); }
  UniqueFd accept() { return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

  std::string dir, path;
  sockaddr_un address{AF_UNIX, {}};
  UniqueFd fd;
};

TEST(LabelCodeIdentity, AReapedPeerHasNoCode) {
  auto identity = makeLabelCodeIdentity();
  Listener listener;
  ASSERT_TRUE(listener.fd);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The connect succeeds as soon as the connection is queued, without an accept, so the child
    // can end at once. Its exit status is 0 if it connected.
    int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::_exit(::connect(c, reinterpret_cast<sockaddr*>(&listener.address), sizeof listener.address));
  }
  int status = 0;
  // Waiting reaps the child before its connection is accepted, so its pid no longer names it. The
  // status check below also ensures that a connection is queued and accept does not block.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(status, 0);
  UniqueFd connection = listener.accept();
  auto peer = identity->peerToken(connection.get());
  // Depending on the kernel the peer can no longer be named, or it is named but gone.
  EXPECT_TRUE(peer == nullptr || identity->guestCode(*peer) == nullptr);
}

TEST(LabelCodeIdentity, ThePeersExecutableLabelDecides) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for trusted.* labels";
  auto identity = makeLabelCodeIdentity();
  auto requirement = identity->compileRequirement(kRequirementHead + "\"T3AM\"");
  ASSERT_NE(requirement, nullptr);
  // "T3AMX" begins with the required team, which shows that the whole label is compared.
  struct Case {
    const char* label;  // nullptr: none
    int status;
  } cases[] = {{"T3AM", 0},
               {"OTHER", kCodeStatusRequirementFailed},
               {"T3AMX", kCodeStatusRequirementFailed},
               {nullptr, kCodeStatusUnsigned}};
  for (const auto& c : cases) {
    Listener listener;
    ASSERT_TRUE(listener.fd);
    std::string program = listener.dir + "/client";
    // A copy in the listener's own directory can be labelled without changing the shared program,
    // and each case starts from an unlabelled one.
    std::filesystem::copy_file(TAVIK_WAITING_PROGRAM, program);
    if (c.label) {
      // The length leaves out the closing NUL. The label is read back by its size, so a NUL would
      // become part of it and the comparison would fail.
      ASSERT_EQ(::setxattr(program.c_str(), "trusted.tavik.team", c.label, std::strlen(c.label), 0),
                0);
    }
    // The child connects as itself and then runs the labelled program, which holds the
    // connection open while the label is checked.
    const sockaddr_un* address = &listener.address;
    WaitingProcess client(
        program, {.beforeExec = [address] {
          // The socket is opened without SOCK_CLOEXEC so that it stays open when the child runs
          // the labelled program.
          int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
          if (::connect(fd, reinterpret_cast<const sockaddr*>(address), sizeof *address) != 0)
            ::_exit(125);
        }});
    ASSERT_TRUE(client.started());
    UniqueFd connection = listener.accept();
    auto peer = identity->peerToken(connection.get());
    ASSERT_NE(peer, nullptr);
    // The executable is looked up now, not when the connection was made, so it is the labelled
    // program that is checked.
    auto code = identity->guestCode(*peer);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(identity->checkValidity(*code, *requirement), c.status)
        << (c.label ? c.label : "none");
  }
}

TEST(LabelCodeIdentity, TheOwnTeamIsTheLabelOfTheOwnExecutable) {
  // The test binary carries no label: a development build.
  EXPECT_EQ(makeLabelCodeIdentity()->ownTeamIdentifier(), "");
  // The skip comes after the check above, so that one also runs without root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for trusted.* labels";
  char name[] = "/tmp/tavik-label-XXXXXX";
  // The label is read from the path alone, so an empty file that is not executable will do.
  UniqueFd file(::mkstemp(name));
  EXPECT_EQ(teamLabelOfFile(name), "");
  ASSERT_EQ(::setxattr(name, "trusted.tavik.team", "T3AM", 4, 0), 0);
  EXPECT_EQ(teamLabelOfFile(name), "T3AM");
  ::unlink(name);
}

}  // namespace
}  // namespace tavik::os
