/*
 * Runs small shell scripts through the real spawning runner. The scripts are written into a
 * directory made for the test; what they see of their arguments, environment and descriptors they
 * write to files there, because their own output is discarded. The test reads those files back
 * once the run has returned, when the script has ended.
 */
#include "os/program_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavik::os {
namespace {

class ProgramRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tavik-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A shell script with the body; "$D" is the test's directory in it.
  std::string script(const std::string& body) {
    std::string path = dir_ + "/prog" + std::to_string(++scripts_);
    // The temporary stream closes at the end of this statement. That has to come before the run,
    // as Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\nD='" << dir_ << "'\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
  int scripts_ = 0;
  std::unique_ptr<ProgramRunner> runner_ = makeSpawnProgramRunner();
};

TEST_F(ProgramRunnerTest, GivesTheExitStatusOfAProgramThatExited) {
  for (int status : {0, 1, 7, 113, 255}) {
    EXPECT_EQ(runner_->run(script("exit " + std::to_string(status)), {}), status);
  }
}

TEST_F(ProgramRunnerTest, GivesMinusOneWhenTheProgramCannotStartOrDiesByASignal) {
  EXPECT_EQ(runner_->run(dir_ + "/missing", {"print"}), -1);
  std::string notExecutable = script("exit 0");
  std::filesystem::permissions(notExecutable, std::filesystem::perms(0644));
  EXPECT_EQ(runner_->run(notExecutable, {}), -1);
  // $$ is the shell's own pid, so the script itself dies by the signal and leaves no exit status
  // to report.
  EXPECT_EQ(runner_->run(script("kill -9 $$"), {}), -1);
  EXPECT_EQ(runner_->run(script("kill -TERM $$"), {}), -1);
}

TEST_F(ProgramRunnerTest, PassesTheArgumentsAfterTheProgramPathAsTheyAre) {
  std::string path = script("for a in \"$0\" \"$@\"; do printf '%s|' \"$a\" >> \"$D/args\"; done");
  EXPECT_EQ(runner_->run(path, {"print", "system/net.corvane.tavik.usb-helper", "two words", ""}),
            0);
  // Each argument is followed by one bar, so the empty last argument shows as the second of the
  // two closing bars; if it were dropped, there would be one.
  EXPECT_EQ(read("args"), path + "|print|system/net.corvane.tavik.usb-helper|two words||");
}

TEST_F(ProgramRunnerTest, RunsWithAnEmptyEnvironmentAndOutputOnDevNull) {
  ASSERT_EQ(::setenv("TAVIK_RUNNER_PROBE", "leaked", 1), 0);
  // The environ entry shows the environment given at exec, so variables the shell sets for itself
  // do not appear in it. Inside $(...) $$ still names the main shell, so readlink looks at the
  // descriptors the runner set up and not at the pipe of the substitution.
  std::string path = script(
      "/bin/cat /proc/$$/environ > \"$D/environ\"\n"
      // Taken before any redirection of the script's own, which the shell makes in itself.
      "o=$(/bin/readlink /proc/$$/fd/1 /proc/$$/fd/2)\n"
      "echo \"$o\" > \"$D/output\"\n"
      "echo to-stdout\necho to-stderr >&2");
  EXPECT_EQ(runner_->run(path, {}), 0);
  ::unsetenv("TAVIK_RUNNER_PROBE");
  EXPECT_EQ(read("environ"), "");
  EXPECT_EQ(read("output"), "/dev/null\n/dev/null\n");
}

}  // namespace
}  // namespace tavik::os
