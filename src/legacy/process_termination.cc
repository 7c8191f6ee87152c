/*
 * Finds running processes of the older install's helper and ends them. Pids are first collected by
 * user and executable path, then handled one after another: open a handle, check the path again,
 * ask with SIGTERM, wait, and force with SIGKILL if needed. Process access goes through
 * ProcessOperations and the handles it opens, while candidate paths are resolved on the real file
 * system.
 */
#include "legacy/process_termination.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/log.h"
#include "legacy/retirement.h"

namespace tavik::legacy {
namespace {

using namespace std::chrono_literals;

// At 100 ms a probe this is about 3 seconds after SIGTERM and 2 after SIGKILL, spent per process
// because they are ended in turn.
constexpr int kProbesAfterTerm = 30;
constexpr int kProbesAfterKill = 20;
constexpr auto kProbeInterval = 100000us;

// Resolves only the directory, so it works even when the file itself is already deleted. "/a/b"
// resolves "/a" and "/b" resolves "/"; a path without a slash or a missing directory gives an
// empty string.
std::string resolvedDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  std::string directory = slash == 0 ? "/" : path.substr(0, slash);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(directory.c_str(), nullptr),
                                                       &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// An unreadable path (no value) never matches, so such a process is left alone.
bool isCandidate(const std::vector<std::string>& candidates,
                 const std::optional<std::string>& path) {
  return path && std::find(candidates.begin(), candidates.end(), *path) != candidates.end();
}

// Probes with signal 0, 100 ms apart, until the process is gone (ESRCH) or the probes run out.
bool waitUntilGone(os::ProcessHandle& process, os::ProcessOperations& processes, int probes) {
  for (int i = 0; i < probes; ++i) {
    // Any other result, a permission error included, counts as still present.
    if (process.signal(0) == ESRCH) return true;
    processes.sleep(kProbeInterval);
  }
  return false;
}

}  // namespace

std::vector<std::string> legacyExecutableCandidates(const std::string& rootPrefix) {
  std::vector<std::string> candidates;
  // Entry 0 is skipped, so the order of kLegacyFiles matters here.
  for (size_t i = 1; i < kLegacyFiles.size(); ++i) {
    std::string path = rootPrefix + kLegacyFiles[i];
    std::string directory = resolvedDirectory(path);
    if (!directory.empty()) {
      // The root directory already ends in a slash; adding another would give "//name", which
      // matches no process.
      if (directory.back() != '/') directory += '/';
      candidates.push_back(directory + path.substr(path.rfind('/') + 1));
    }
    candidates.push_back(path);
  }
  return candidates;
}

bool endLegacyProcesses(const std::string& rootPrefix, os::ProcessOperations& processes,
                        bool* couldNotEnd) {
  *couldNotEnd = false;
  std::vector<std::string> candidates = legacyExecutableCandidates(rootPrefix);

  std::vector<int> collected;
  int self = processes.ownPid();
  uint32_t euid = processes.ownEffectiveUid();
  for (int pid : processes.listPids()) {
    // Leaves out pid 1, the system's first process, and this process itself.
    if (pid <= 1 || pid == self) continue;
    if (processes.effectiveUid(pid) != euid) continue;
    if (isCandidate(candidates, processes.executablePath(pid))) collected.push_back(pid);
  }

  bool found = false;
  for (int pid : collected) {
    // Pinned from here on, so that every signal reaches this process even if it ends and its
    // pid is given to another one.
    auto process = processes.open(pid);
    if (!process || !isCandidate(candidates, process->executablePath())) continue;
    // Set before signalling, so a process that ends by itself just now still counts as found.
    found = true;

    if (int error = process->signal(SIGTERM)) {
      logLine("legacy helper pid %d: SIGTERM failed (errno %d)", pid, error);
      // ESRCH means it has already ended, which is the wanted result.
      if (error != ESRCH) *couldNotEnd = true;
      continue;
    }
    if (waitUntilGone(*process, processes, kProbesAfterTerm)) {
      logLine("legacy helper pid %d ended after SIGTERM", pid);
      continue;
    }
    // A process can replace its program while keeping its pid, so the path is checked once more
    // before the signal it cannot handle.
    if (!isCandidate(candidates, process->executablePath())) {
      logLine("legacy helper pid %d: path changed, left alone", pid);
      continue;
    }
    if (int error = process->signal(SIGKILL)) {
      logLine("legacy helper pid %d: SIGKILL failed (errno %d)", pid, error);
      *couldNotEnd = true;
      continue;
    }
    bool gone = waitUntilGone(*process, processes, kProbesAfterKill);
    if (!gone) *couldNotEnd = true;
    logLine("legacy helper pid %d %@ after SIGKILL", pid, gone ? "ended" : "still present");
  }
  return found;
}

}  // namespace tavik::legacy
