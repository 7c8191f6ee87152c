/*
 * Removes the older launchd-installed helper in a fixed order: job, processes, files. The job goes
 * first because launchd could start a helper again while it is still loaded. The files go last
 * because a process that cannot be ended keeps them in place.
 */
#include "legacy/retirement.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "legacy/process_termination.h"

namespace tavik::legacy {
namespace {

using namespace std::chrono_literals;

// With the interval below, the sleeps add up to 50 * 100 ms = 5 s at most, plus the time the
// "print" runs take.
constexpr int kPrintPolls = 50;
constexpr auto kPollInterval = 100000us;

}  // namespace

bool retireLegacyInstall(const std::string& rootPrefix, const std::string& launchctlPath) {
  auto runner = os::makeSpawnProgramRunner();
  auto processes = os::makeProcProcessOperations();
  return retireLegacyInstall(rootPrefix, launchctlPath, *runner, *processes);
}

bool retireLegacyInstall(const std::string& rootPrefix, const std::string& launchctlPath,
                         os::ProgramRunner& runner, os::ProcessOperations& processes) {
  const std::string target = std::string("system/") + kLegacyLabel;

  struct stat st {};
  // lstat does not follow links, so a dangling link counts as a job description too.
  bool described = ::lstat((rootPrefix + kLegacyFiles[0]).c_str(), &st) == 0;
  bool loaded = runner.run(launchctlPath, {"print", target}) == 0;
  if (loaded) {
    runner.run(launchctlPath, {"bootout", target});
    // launchd lets go of a booted-out job in its own time; "print" fails once it has.
    for (int poll = 0; poll < kPrintPolls; ++poll) {
      if (runner.run(launchctlPath, {"print", target}) != 0) break;
      processes.sleep(kPollInterval);
    }
  }

  bool couldNotEnd = false;
  // This runs even without a job or a description, since a helper can outlive both.
  bool running = endLegacyProcesses(rootPrefix, processes, &couldNotEnd);

  // Helper executables left without a description, job or process do not count as an install and
  // stay where they are.
  if (!described && !loaded && !running) return false;
  if (couldNotEnd) {
    logLine("legacy helper process could not be ended; its files are kept");
    return true;
  }
  // A file that is missing makes unlink fail without effect, so a partial install is cleared as
  // well.
  for (const char* file : kLegacyFiles) ::unlink((rootPrefix + file).c_str());
  logLine("retired the helper installed the old way (%@)", kLegacyLabel);
  return true;
}

}  // namespace tavik::legacy
