/*
 * Runs the search for leftover helper processes against a fake process table and compares the
 * exact record of what was done to it. A test fills the table, calls scan(), and then checks the
 * result, the obstacle flag, the log lines and the recorded signals. Signals are recorded as "pid
 * number" in the order they were sent, so the number of probes and the moment of the SIGKILL are
 * part of what is pinned down. The candidate paths come first, with a test on a real directory
 * tree, because a process is recognised by its executable path alone.
 */
#include "legacy/process_termination.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "legacy/legacy_test_support.h"
#include "os/fake_processes.h"

namespace tavik::legacy {
namespace {

using os::FakeProcess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::logMessages;
using testing::StderrCapture;
using testing::TempDir;
using Reaction = FakeProcess::Reaction;

// The prefix must not resolve on the test machine. Candidates are then just the literal paths, and
// a fake process matches when its path is the same string.
const std::string kPrefix = "/nonexistent-root";
const std::string kHelper = kPrefix + "/Library/PrivilegedHelperTools/tavik-usb-helper";

TEST(LegacyCandidates, EachHelperGivesItsResolvedPathThenItself) {
  TempDir root;
  // The helpers' directory is a symbolic link; the real one lies elsewhere.
  std::filesystem::create_directories(root / "elsewhere");
  std::filesystem::create_directories(root / "Library");
  std::filesystem::create_directory_symlink(root / "elsewhere",
                                            root / "Library/PrivilegedHelperTools");
  std::string tools = root / "Library/PrivilegedHelperTools";
  // The resolved path comes before the literal one for each helper, and the helpers keep their
  // order in the install's file list. ElementsAre checks the order as well as the contents.
  EXPECT_THAT(legacyExecutableCandidates(root.path()),
              ElementsAre(root / "elsewhere/Tavik USB Helper", tools + "/Tavik USB Helper",
                          root / "elsewhere/tavik-usb-helper", tools + "/tavik-usb-helper",
                          root / "elsewhere/pelor-usb-helper", tools + "/pelor-usb-helper"));
  // A directory that does not resolve gives only the path itself.
  EXPECT_THAT(legacyExecutableCandidates(kPrefix),
              ElementsAre(kPrefix + "/Library/PrivilegedHelperTools/Tavik USB Helper",
                          kPrefix + "/Library/PrivilegedHelperTools/tavik-usb-helper",
                          kPrefix + "/Library/PrivilegedHelperTools/pelor-usb-helper"));
}

struct Scan {
  bool found = false;
  bool couldNotEnd = true;  // the scan must clear it
  std::vector<std::string> log;
};

Scan scan(os::FakeProcessOperations& ops) {
  Scan s;
  // The capture has to be in place before the call, because the log lines are read back from what
  // was written to stderr.
  StderrCapture stderrText;
  s.found = endLegacyProcesses(kPrefix, ops, &s.couldNotEnd);
  s.log = logMessages(stderrText.text());
  return s;
}

std::vector<std::string> repeated(const std::string& text, int n) {
  return std::vector<std::string>(static_cast<size_t>(n), text);
}

// The standard library has no operator+ for vectors. This one works on its own copy of the left
// side and appends the right, so a chain reads in the order the signals were sent.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LegacyProcesses, NoLegacyProcessMeansNoSignalAndNoLine) {
  os::FakeProcessOperations ops;
  ops.processes[300] = {.path = "/usr/sbin/sshd"};
  ops.processes[301] = {.path = std::nullopt};  // no known path: never matches
  // The helper's path is a prefix of this one, which shows that the whole path is compared.
  ops.processes[302] = {.path = kHelper + "-old"};
  Scan s = scan(ops);
  EXPECT_FALSE(s.found);
  EXPECT_FALSE(s.couldNotEnd);
  EXPECT_THAT(ops.signals(), IsEmpty());
  EXPECT_THAT(s.log, IsEmpty());
}

TEST(LegacyProcesses, Pids0And1TheOwnPidAndOtherUsersAreNeverCandidates) {
  os::FakeProcessOperations ops;
  ops.self = 77;
  // All four entries have a matching path, so it must be the pid or the user that rules them out.
  // The pids matter: kill() with pid 0 would signal the caller's whole process group, and pid 1 is
  // the init process.
  ops.processes[0] = {.path = kHelper};
  ops.processes[1] = {.path = kHelper};
  ops.processes[77] = {.path = kHelper};
  ops.processes[500] = {.uid = 501, .path = kHelper};
  Scan s = scan(ops);
  EXPECT_FALSE(s.found);
  EXPECT_THAT(ops.signals(), IsEmpty());
  EXPECT_THAT(s.log, IsEmpty());
}

TEST(LegacyProcesses, AHelperThatEndsOnSigtermGetsNoSigkill) {
  os::FakeProcessOperations ops;
  // Two probes still find the process and the third finds it gone. That makes one SIGTERM and
  // three probes, which are signals with number 0.
  ops.processes[400] = {.path = kHelper, .probesBeforeGone = 2};
  Scan s = scan(ops);
  EXPECT_TRUE(s.found);
  EXPECT_FALSE(s.couldNotEnd);
  EXPECT_EQ(ops.signals(), std::vector<std::string>({"400 15", "400 0", "400 0", "400 0"}));
  EXPECT_EQ(ops.calls.size(), 4u + 2u);  // a sleep after each probe that found it there
  EXPECT_THAT(s.log, ElementsAre("legacy helper pid 400 ended after SIGTERM"));
}

TEST(LegacyProcesses, AHelperThatIgnoresSigtermGetsSigkillAfter30Probes) {
  os::FakeProcessOperations ops;
  // The five probes count from the SIGKILL, since the SIGTERM is ignored: 30 probes pass, the
  // SIGKILL follows, and the sixth probe after it finds the process gone.
  ops.processes[400] = {.path = kHelper, .onTerm = Reaction::kIgnores, .probesBeforeGone = 5};
  Scan s = scan(ops);
  EXPECT_TRUE(s.found);
  EXPECT_FALSE(s.couldNotEnd);
  EXPECT_EQ(ops.signals(), std::vector<std::string>{"400 15"} + repeated("400 0", 30) +
                               std::vector<std::string>{"400 9"} + repeated("400 0", 6));
  EXPECT_THAT(s.log, ElementsAre("legacy helper pid 400 ended after SIGKILL"));
}

TEST(LegacyProcesses, AHelperThatOutlivesSigkillSetsCouldNotEnd) {
  os::FakeProcessOperations ops;
  ops.processes[400] = {
      .path = kHelper, .onTerm = Reaction::kIgnores, .onKill = Reaction::kIgnores};
  Scan s = scan(ops);
  EXPECT_TRUE(s.found);
  EXPECT_TRUE(s.couldNotEnd);
  // The signals add up to 1 + 30 + 1 + 20 = 52. Every probe finds the process there and is
  // followed by a sleep, the last one included, so the waits are 30 * 100 ms = 3 s after SIGTERM
  // and 20 * 100 ms = 2 s after SIGKILL.
  EXPECT_EQ(ops.signals(), std::vector<std::string>{"400 15"} + repeated("400 0", 30) +
                               std::vector<std::string>{"400 9"} + repeated("400 0", 20));
  EXPECT_EQ(ops.calls.size(), 52u + 50u);  // 50 sleeps of 100 ms in all
  EXPECT_EQ(ops.calls.back(), "sleep 100000");
  EXPECT_THAT(s.log, ElementsAre("legacy helper pid 400 still present after SIGKILL"));
}

TEST(LegacyProcesses, FailingSignalsAreLoggedAndOnlyAGoneProcessIsNoObstacle) {
  // ESRCH (3) means the process went away between the listing and the signal, so nothing stands in
  // the way of deleting files. EPERM (1) means it is still there and cannot be ended.
  struct Case {
    FakeProcess process;
    bool couldNotEnd;
    std::string line;
  } cases[] = {
      {{.path = kHelper, .termErrno = ESRCH},
       false,
       "legacy helper pid 400: SIGTERM failed (errno 3)"},
      {{.path = kHelper, .termErrno = EPERM},
       true,
       "legacy helper pid 400: SIGTERM failed (errno 1)"},
      {{.path = kHelper, .onTerm = Reaction::kIgnores, .killErrno = EPERM},
       true,
       "legacy helper pid 400: SIGKILL failed (errno 1)"},
  };
  for (const auto& c : cases) {
    os::FakeProcessOperations ops;
    ops.processes[400] = c.process;
    Scan s = scan(ops);
    // A match in the process list is enough for this, even when the process is gone by the time it
    // is signalled.
    EXPECT_TRUE(s.found) << c.line;
    EXPECT_EQ(s.couldNotEnd, c.couldNotEnd) << c.line;
    EXPECT_THAT(s.log, ElementsAre(c.line));
  }
}

TEST(LegacyProcesses, AHelperThatRunsAnotherProgramAfterSigtermIsLeftAlone) {
  os::FakeProcessOperations ops;
  ops.processes[400] = {.path = kHelper, .onTerm = Reaction::kRunsAnotherProgram};
  Scan s = scan(ops);
  EXPECT_TRUE(s.found);
  EXPECT_FALSE(s.couldNotEnd);
  // The changed path is noticed after the 30 probes, just before the SIGKILL would be sent. The
  // probes go by pid and cannot tell that the program is a different one.
  EXPECT_EQ(ops.signals(), std::vector<std::string>{"400 15"} + repeated("400 0", 30));
  EXPECT_THAT(s.log, ElementsAre("legacy helper pid 400: path changed, left alone"));
}

TEST(LegacyProcesses, EveryHelperIsHandledInListOrderWhateverBefellTheOthers) {
  os::FakeProcessOperations ops;
  // The pids run against the order of the candidate paths: 430 has the first candidate and is
  // still handled last, so the process list sets the order. The failure of 420 must also survive
  // the success of 430 in the flag.
  ops.processes[410] = {.path = kPrefix + "/Library/PrivilegedHelperTools/pelor-usb-helper"};
  ops.processes[420] = {.path = kHelper, .termErrno = EPERM};
  ops.processes[430] = {.path = kPrefix + "/Library/PrivilegedHelperTools/Tavik USB Helper"};
  Scan s = scan(ops);
  EXPECT_TRUE(s.found);
  EXPECT_TRUE(s.couldNotEnd);
  EXPECT_THAT(s.log, ElementsAre("legacy helper pid 410 ended after SIGTERM",
                                 "legacy helper pid 420: SIGTERM failed (errno 1)",
                                 "legacy helper pid 430 ended after SIGTERM"));
}

TEST(LegacyProcesses, AnUnreadableProcessListFindsNothing) {
  os::FakeProcessOperations ops;
  // The matching process below is there to show that the list really is not used. The outcome is
  // the same as for an empty table.
  ops.listReadable = false;
  ops.processes[400] = {.path = kHelper};
  Scan s = scan(ops);
  EXPECT_FALSE(s.found);
  EXPECT_FALSE(s.couldNotEnd);
  EXPECT_THAT(ops.signals(), IsEmpty());
}

}  // namespace
}  // namespace tavik::legacy
