/*
 * Checks the process operations and the process_info functions against real child processes,
 * comparing their answers with what the test knows from its own system calls. Each test starts
 * children from its own copy of the waiting program in a fresh directory, so the expected
 * executable path is known exactly. The parts that change user ids need root and are skipped for
 * other users.
 */
#include "os/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "os/process_info.h"
#include "os/waiting_process.h"

namespace tavik::os {
namespace {

class ProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char name[] = "/tmp/tavik-procs-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    // mkdtemp creates the directory with mode 0700; a child that has switched to user 4343 could
    // not reach the program in it.
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    program_ = dir_ + "/waiting";
    std::filesystem::copy_file(TAVIK_WAITING_PROGRAM, program_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string program_;
  std::unique_ptr<ProcessOperations> ops_ = makeProcProcessOperations();
};

TEST_F(ProcessesTest, ListsEveryProcessWithItsUserAndExecutable) {
  WaitingProcess child(program_);
  ASSERT_TRUE(child.started());
  // Listed only after the child has started, since the list is a snapshot.
  auto pids = ops_->listPids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), child.pid()), pids.end());
  EXPECT_EQ(ops_->ownPid(), ::getpid());
  EXPECT_EQ(ops_->ownEffectiveUid(), ::geteuid());
  EXPECT_EQ(ops_->effectiveUid(child.pid()), ::geteuid());
  EXPECT_EQ(ops_->executablePath(child.pid()), program_);
  EXPECT_EQ(ops_->executablePath(::getpid()), std::filesystem::read_symlink("/proc/self/exe"));
}

TEST_F(ProcessesTest, TheUserIsTheEffectiveOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the effective user";
  // Real user root, effective user 4343.
  WaitingProcess child(program_, {.beforeExec = [] {
                         // Leaves the child before the exec, so the program never runs under the
                         // wrong ids.
                         if (::setresuid(0, 4343, 0) != 0) ::_exit(126);
                       }});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(ops_->effectiveUid(child.pid()), 4343u);
}

// The parent and the user of a process, as a hand-over session checks its engine: a process
// whose user ids differ (a set-user-id program) is no one user's.
TEST_F(ProcessesTest, AProcessHasItsParentAndOneUserOnlyWhenAllItsIdsAgree) {
  WaitingProcess child(program_);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(parentProcessId(child.pid()), ::getpid());
  EXPECT_EQ(processUid(child.pid()), ::geteuid());
  // The checks above need no privilege and have already run when this skips.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the user ids";
  struct Case {
    uid_t real, effective, saved;
    std::optional<uint32_t> expected;
  };
  // (An exec makes the saved id the effective one.)
  for (const Case& c : {Case{4343, 4343, 4343, 4343u}, Case{4343, 0, 0, std::nullopt},
                        Case{0, 4343, 0, std::nullopt}}) {
    // With ids 0, 4343, 0 the exec turns the saved id into 4343, so the status line reads 0 4343
    // 4343 4343; the second number differs from the first and processUid gives none.
    WaitingProcess other(program_, {.beforeExec = [c] {
                           if (::setresuid(c.real, c.effective, c.saved) != 0) ::_exit(126);
                         }});
    ASSERT_TRUE(other.started());
    EXPECT_EQ(processUid(other.pid()), c.expected)
        << c.real << " " << c.effective << " " << c.saved;
  }
}

TEST_F(ProcessesTest, TheExecPathIsThePathTheProcessWasStartedWith) {
  // Started through a link: the executable is the file, the exec path is the link.
  std::string link = dir_ + "/through-a-link";
  std::filesystem::create_symlink(program_, link);
  WaitingProcess child(link);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(ops_->executablePath(child.pid()), program_);
  EXPECT_EQ(execPathOfProcess(child.pid()), link);
}

TEST_F(ProcessesTest, AProcessThatIsGoneHasNoUserNoPathAndCannotBeOpened) {
  std::optional<WaitingProcess> child(std::in_place, program_);
  // Kept in a local because the pid is needed after the child object is gone.
  int pid = child->pid();
  child.reset();  // killed and reaped
  EXPECT_EQ(ops_->effectiveUid(pid), std::nullopt);
  EXPECT_EQ(ops_->executablePath(pid), std::nullopt);
  EXPECT_EQ(execPathOfProcess(pid), std::nullopt);
  EXPECT_EQ(ops_->open(pid), nullptr);
  EXPECT_EQ(parentProcessId(pid), 0);
  EXPECT_EQ(processUid(pid), std::nullopt);
}

TEST_F(ProcessesTest, AnOpenedProcessStaysPinnedAfterItEnds) {
  WaitingProcess child(program_, {.arguments = {"ignore-term"}});
  ASSERT_TRUE(child.started());
  auto handle = ops_->open(child.pid());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->signal(0), 0);
  EXPECT_EQ(handle->executablePath(), program_);
  EXPECT_EQ(handle->signal(SIGTERM), 0);  // ignored
  // A result of 0 from signal says only that SIGTERM was sent; this wait shows that the child
  // outlived it.
  EXPECT_EQ(child.endingSignal(std::chrono::milliseconds(200)), 0);
  EXPECT_EQ(handle->signal(SIGKILL), 0);
  // Has to come before the ESRCH checks: a killed but unreaped child is a zombie, which signal 0
  // still finds.
  EXPECT_EQ(child.endingSignal(), SIGKILL);
  // Reaped: whatever process gets the pid next, the handle reaches none.
  EXPECT_EQ(handle->signal(0), ESRCH);
  EXPECT_EQ(handle->signal(SIGKILL), ESRCH);
  EXPECT_EQ(handle->executablePath(), std::nullopt);
}

}  // namespace
}  // namespace tavik::os
