/*
 * Retires a made-up older install below a temporary root and checks the result, the log, the
 * launchctl calls and the files that are left. Most tests run a scripted launchctl through the
 * real program runner, together with the real process table. The first group records sleeps
 * instead of sleeping, and uses fakes for the one process that cannot be ended. The second group
 * starts real helper processes from the install's own paths, so that path matching and signals are
 * tested on the running system.
 */
#include "legacy/retirement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "legacy/legacy_test_support.h"
#include "os/fake_processes.h"
#include "os/fake_program_runner.h"
#include "os/waiting_process.h"

namespace tavik::legacy {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::logMessages;
using testing::StderrCapture;
using testing::TempDir;
using testing::writeFile;

const std::string kTarget = "system/net.corvane.tavik.usb-helper";
const std::string kRetiredLine =
    "retired the helper installed the old way (net.corvane.tavik.usb-helper)";
const std::string kKeptLine = "legacy helper process could not be ended; its files are kept";

// A launchctl stand-in: a shell script that appends its arguments to a file and answers "print"
// with 0 while the job is loaded. Loaded means the file "loaded" is there and "bootout" has not
// yet removed it, which it does unless the file "sticky" is there.
class FakeLaunchctl {
 public:
  // The script and its state files live in a directory of their own, outside the install's paths,
  // so retirement does not touch them. The directory is written between single quotes in the
  // script and must not contain one itself.
  explicit FakeLaunchctl(const TempDir& dir) : dir_(dir.path() + "/launchctl.d") {
    writeFile(
        path(),
        "#!/bin/sh\n"
        "d='" +
            dir_ +
            "'\n"
            "echo \"$*\" >> \"$d/calls\"\n"
            "if [ \"$1\" = bootout ] && [ ! -e \"$d/sticky\" ]; then rm -f \"$d/loaded\"; fi\n"
            "if [ \"$1\" = print ] && [ ! -e \"$d/loaded\" ]; then exit 113; fi\n"
            "exit 0\n",
        0755);
  }
  std::string path() const { return dir_ + "/launchctl"; }
  // With forGood, the "sticky" file makes "bootout" leave "loaded" in place, so "print" goes on
  // answering 0.
  void load(bool forGood = false) {
    writeFile(dir_ + "/loaded", "");
    if (forGood) writeFile(dir_ + "/sticky", "");
  }
  std::vector<std::string> calls() const {
    // One line stands for one run, with its arguments joined by spaces. If launchctl was never
    // run, the file is missing, the stream fails to open and the list is empty.
    std::ifstream in(dir_ + "/calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string dir_;
};

// Holds the real operations in a base class so that they exist before ForwardingProcessOperations
// is given a reference to them. Bases are built in the order they are listed, and members after
// all bases, so a plain member or a swapped base list would pass on an object that is not there
// yet.
struct RealProcesses {
  std::unique_ptr<os::ProcessOperations> real = os::makeProcProcessOperations();
};

// The real process table, with the sleeps recorded and skipped.
class SleepRecorder : private RealProcesses, public os::ForwardingProcessOperations {
 public:
  SleepRecorder() : ForwardingProcessOperations(*real) {}
  // The count is in microseconds, so a poll interval of 100 ms is recorded as 100000.
  void sleep(std::chrono::microseconds d) override { sleeps.push_back(d.count()); }
  std::vector<long> sleeps;
};

std::vector<std::string> legacyFiles(const TempDir& root) {
  std::vector<std::string> files;
  for (const char* f : kLegacyFiles) files.push_back(root.path() + f);
  return files;
}

void placeAllLegacyFiles(const TempDir& root) {
  for (const auto& f : legacyFiles(root)) writeFile(f, "old");
}

std::vector<std::string> remaining(const TempDir& root) {
  std::vector<std::string> left;
  for (const auto& f : legacyFiles(root)) {
    // symlink_status looks at the link itself. Following it would report a dangling link as gone,
    // and a link that was never deleted would go unnoticed.
    if (std::filesystem::exists(std::filesystem::symlink_status(f))) left.push_back(f);
  }
  return left;
}

struct Outcome {
  bool result = false;
  std::vector<std::string> log;
};

// The caller keeps the process operations, so it can look at the recorded sleeps afterwards. The
// log holds what was written during this one call.
Outcome retire(const TempDir& root, const std::string& launchctl,
               os::ProcessOperations& processes) {
  auto runner = os::makeSpawnProgramRunner();
  StderrCapture stderrText;
  Outcome r;
  r.result = retireLegacyInstall(root.path(), launchctl, *runner, processes);
  r.log = logMessages(stderrText.text());
  return r;
}

TEST(Retirement, NoLegacyInstallRunsOnePrintAndTouchesNothing) {
  TempDir root;
  FakeLaunchctl launchctl(root);
  // The file shares the helpers' directory but is none of the install's files, so it must survive.
  writeFile(root / "Library/PrivilegedHelperTools/someone-else", "keep");
  // The real process table is searched here, but the candidates lie in a fresh directory, so no
  // process from outside the test can match.
  SleepRecorder processes;
  Outcome r = retire(root, launchctl.path(), processes);
  EXPECT_FALSE(r.result);
  EXPECT_THAT(launchctl.calls(), ElementsAre("print " + kTarget));
  EXPECT_THAT(r.log, IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(root / "Library/PrivilegedHelperTools/someone-else"));
  EXPECT_THAT(processes.sleeps, IsEmpty());
}

TEST(Retirement, AJobDescriptionLeftBehindRetiresAllFourFiles) {
  TempDir root;
  FakeLaunchctl launchctl(root);
  placeAllLegacyFiles(root);
  // Only lstat is asked: a dangling link is a job description all the same, and unlink takes
  // the link, not what it points at.
  std::filesystem::remove(legacyFiles(root)[0]);
  std::filesystem::create_symlink(root / "elsewhere.plist", legacyFiles(root)[0]);
  SleepRecorder processes;
  Outcome r = retire(root, launchctl.path(), processes);
  EXPECT_TRUE(r.result);
  // The job is not loaded, so one "print" is all that is asked and no "bootout" follows. The
  // description alone sets off the retirement.
  EXPECT_THAT(launchctl.calls(), ElementsAre("print " + kTarget));
  EXPECT_THAT(remaining(root), IsEmpty());
  EXPECT_THAT(r.log, ElementsAre(kRetiredLine));
}

TEST(Retirement, AJobThatUnloadsAtOnceIsPolledOnceAndRetired) {
  TempDir root;
  FakeLaunchctl launchctl(root);
  // No files are placed, so the loaded job alone has to make the result true.
  launchctl.load();
  SleepRecorder processes;
  Outcome r = retire(root, launchctl.path(), processes);
  EXPECT_TRUE(r.result);
  EXPECT_THAT(launchctl.calls(),
              ElementsAre("print " + kTarget, "bootout " + kTarget, "print " + kTarget));
  // The first "print" after the "bootout" already fails, and the polling ends before its sleep.
  EXPECT_THAT(processes.sleeps, IsEmpty());
  EXPECT_THAT(r.log, ElementsAre(kRetiredLine));
}

TEST(Retirement, AJobLoadedForGoodIsPolledExactly50TimesAfterTheBootout) {
  TempDir root;
  FakeLaunchctl launchctl(root);
  launchctl.load(/*forGood=*/true);
  placeAllLegacyFiles(root);
  SleepRecorder processes;
  Outcome r = retire(root, launchctl.path(), processes);
  EXPECT_TRUE(r.result);
  std::vector<std::string> expected = {"print " + kTarget, "bootout " + kTarget};
  // With the first "print" and the "bootout" this makes 52 calls. Each of the 50 polls is followed
  // by a sleep, the last one too, which would take 5 s if the sleeps were not skipped.
  expected.insert(expected.end(), 50, "print " + kTarget);
  EXPECT_EQ(launchctl.calls(), expected);
  EXPECT_EQ(processes.sleeps, std::vector<long>(50, 100000));
  // No process held on, so the files go all the same.
  EXPECT_THAT(remaining(root), IsEmpty());
  EXPECT_THAT(r.log, ElementsAre(kRetiredLine));
}

TEST(Retirement, ALaunchctlThatCannotStartCountsAsAJobNotLoaded) {
  TempDir root;
  SleepRecorder processes;
  // The same missing launchctl is tried on an empty root and then with the files in place, so the
  // difference in the result comes from the files.
  EXPECT_FALSE(retire(root, root / "no-launchctl", processes).result);
  placeAllLegacyFiles(root);
  Outcome r = retire(root, root / "no-launchctl", processes);
  EXPECT_TRUE(r.result);
  EXPECT_THAT(remaining(root), IsEmpty());
  EXPECT_THAT(r.log, ElementsAre(kRetiredLine));
}

TEST(Retirement, AProcessThatCannotBeEndedKeepsTheFiles) {
  TempDir root;
  placeAllLegacyFiles(root);
  os::FakeProgramRunner runner;
  // A status other than 0 means "not loaded", so there is no "bootout" and no polling before the
  // processes are looked at.
  runner.script = [](const std::vector<std::string>&) { return 113; };
  os::FakeProcessOperations processes;
  processes.processes[612] = {.path = legacyFiles(root)[3],
                              .onTerm = os::FakeProcess::Reaction::kIgnores,
                              .onKill = os::FakeProcess::Reaction::kIgnores};
  StderrCapture stderrText;
  bool result = retireLegacyInstall(root.path(), "/bin/launchctl", runner, processes);
  auto log = logMessages(stderrText.text());
  // The result says that something of the install was there, not that it was removed.
  EXPECT_TRUE(result);
  EXPECT_THAT(runner.runs, ElementsAre("/bin/launchctl print " + kTarget));
  EXPECT_THAT(log, ElementsAre("legacy helper pid 612 still present after SIGKILL", kKeptLine));
  // All four files stay, the description included, so a later start finds the install again.
  EXPECT_EQ(remaining(root), legacyFiles(root));
}

// Puts a runnable copy of the waiting program at a helper's path. It has to be a copy: a process
// started through a symbolic link would show the link's target as its executable and would not
// match. writeFile has already created the file, so copy_file would throw without
// overwrite_existing.
std::string placeHelper(const std::string& path) {
  writeFile(path, "");
  std::filesystem::copy_file(TAVIK_WAITING_PROGRAM, path,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path;
}

TEST(RetirementOfRunningHelpers, AHelperThatEndsOnSigtermIsEndedAndItsFilesGo) {
  TempDir root;
  FakeLaunchctl launchctl(root);
  // Neither a description nor a loaded job is set up, so the running process is the one sign of
  // the install, and it is enough to have the files deleted.
  os::WaitingProcess helper(placeHelper(legacyFiles(root)[2]), {.arguments = {"plain"}});
  ASSERT_TRUE(helper.started());
  auto processes = os::makeProcProcessOperations();
  Outcome r = retire(root, launchctl.path(), *processes);
  EXPECT_TRUE(r.result);
  EXPECT_EQ(helper.endingSignal(), SIGTERM);
  EXPECT_THAT(r.log, ElementsAre("legacy helper pid " + std::to_string(helper.pid()) +
                                     " ended after SIGTERM",
                                 kRetiredLine));
  EXPECT_THAT(remaining(root), IsEmpty());
}

TEST(RetirementOfRunningHelpers, AHelperThatIgnoresSigtermIsKilled) {
  TempDir root;
  FakeLaunchctl launchctl(root);
  // The helper sits out the 30 probes that follow the SIGTERM, 100 ms apart, so with real sleeps
  // this test takes about 3 seconds.
  os::WaitingProcess helper(placeHelper(legacyFiles(root)[1]), {.arguments = {"ignore-term"}});
  ASSERT_TRUE(helper.started());
  auto processes = os::makeProcProcessOperations();
  Outcome r = retire(root, launchctl.path(), *processes);
  EXPECT_TRUE(r.result);
  EXPECT_EQ(helper.endingSignal(), SIGKILL);
  EXPECT_THAT(r.log, ElementsAre("legacy helper pid " + std::to_string(helper.pid()) +
                                     " ended after SIGKILL",
                                 kRetiredLine));
  EXPECT_THAT(remaining(root), IsEmpty());
}

TEST(RetirementOfRunningHelpers, AHelperOfAnotherUserIsLeftRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another user";
  TempDir root;
  FakeLaunchctl launchctl(root);
  std::string path = placeHelper(legacyFiles(root)[3]);
  // The other user must be able to pass through these directories to run the helper.
  std::filesystem::permissions(root / "Library", std::filesystem::perms(0755));
  std::filesystem::permissions(root / "Library/PrivilegedHelperTools",
                               std::filesystem::perms(0755));
  os::WaitingProcess helper(path, {.arguments = {"plain"}, .uid = 4343});
  ASSERT_TRUE(helper.started());
  auto processes = os::makeProcProcessOperations();
  Outcome r = retire(root, launchctl.path(), *processes);
  // The helper of another user does not count as a match, and there is no description or job
  // either. Retirement therefore returns before it deletes anything.
  EXPECT_FALSE(r.result);
  EXPECT_THAT(r.log, IsEmpty());
  // Signal 0 delivers nothing and succeeds while the process exists.
  EXPECT_EQ(::kill(helper.pid(), 0), 0);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(RetirementOfRunningHelpers, AHelperReachedThroughALinkInItsDirectoryIsEnded) {
  TempDir root;
  FakeLaunchctl launchctl(root);
  // The helpers' directory is a link; the process's executable is the resolved path.
  std::filesystem::create_directories(root / "real-tools");
  std::filesystem::create_directories(root / "Library");
  std::filesystem::create_directory_symlink(root / "real-tools",
                                            root / "Library/PrivilegedHelperTools");
  os::WaitingProcess helper(placeHelper(legacyFiles(root)[2]), {.arguments = {"plain"}});
  ASSERT_TRUE(helper.started());
  auto processes = os::makeProcProcessOperations();
  // Makes sure the process really shows the resolved path. If it showed the path through the link,
  // the literal candidate would match and the test would say nothing about resolving.
  ASSERT_EQ(processes->executablePath(helper.pid()), root / "real-tools/tavik-usb-helper");
  Outcome r = retire(root, launchctl.path(), *processes);
  EXPECT_TRUE(r.result);
  EXPECT_EQ(helper.endingSignal(), SIGTERM);
  EXPECT_THAT(r.log, ElementsAre("legacy helper pid " + std::to_string(helper.pid()) +
                                     " ended after SIGTERM",
                                 kRetiredLine));
}

}  // namespace
}  // namespace tavik::legacy
