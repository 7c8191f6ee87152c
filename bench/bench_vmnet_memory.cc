// Resident memory, descriptors and threads of the real daemon: idle, then with 100 vmnet sessions
// started through its socket and their engines connected, then after each session moved a burst
// of frames in both directions. Read from VmRSS and Threads in /proc/PID/status and the entries of
// /proc/PID/fd.
//
// Needs root: the daemon runs as root with its real paths and TAP devices inside private mount
// and network namespaces made at start, with a console user published as logind does; the
// engines are a child process of that user.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "harness/client.h"
#include "harness/console_requests.h"
#include "harness/daemon_process.h"
#include "harness/engines.h"
#include "harness/namespaces.h"

using namespace tavik;
using namespace tavik::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kSessions = 100;

std::string vmIdOf(int i) {
  char id[64];
  std::snprintf(id, sizeof id, "1f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d%04x", i & 0xffff);
  return id;
}

// A field of /proc/PID/status in kB (or as counted), -1 when missing.
long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

long descriptors(pid_t pid) {
  std::error_code error;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    ++n;
  return error ? -1 : n;
}

// What the daemon holds while idle, against which each state is measured.
struct Baseline {
  long rss = 0;
  long fds = 0;
  long threads = 0;
};

Baseline measure(pid_t pid) {
  return {statusField(pid, "VmRSS"), descriptors(pid), statusField(pid, "Threads")};
}

void show(const char* what, pid_t pid, const Baseline* idle = nullptr, int sessions = 0) {
  Baseline now = measure(pid);
  std::printf("%-44s %8.2f MiB %6ld fds %6ld threads", what, now.rss / 1024.0, now.fds,
              now.threads);
  if (idle && sessions > 0) {
    std::printf("  per session: %6.3f MiB %5.2f fds %5.2f threads",
                (now.rss - idle->rss) / 1024.0 / sessions,
                static_cast<double>(now.fds - idle->fds) / sessions,
                static_cast<double>(now.threads - idle->threads) / sessions);
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::string why;
  if (!enterPrivateNamespaces(&why)) {
    std::printf("daemon memory: skipped (%s)\n", why.c_str());
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  setConsoleUser(kConsoleUid);
  auto daemon = DaemonProcess::start();
  if (!daemon || !daemon->waitForSocket(kClientSocket)) {
    std::printf("daemon memory: the daemon did not start\n");
    return 1;
  }
  consoleCall({{"v", 1}, {"op", "list"}});
  std::this_thread::sleep_for(200ms);
  std::printf(
      "targets: under 8 MiB idle; per connected session under 0.5 MiB, at most 4 descriptors and "
      "1 thread\n");
  show("daemon idle", daemon->pid());
  Baseline idle = measure(daemon->pid());

  std::vector<std::string> paths;
  for (int i = 0; i < kSessions; ++i) {
    Json reply = startSharedSession(vmIdOf(i), "02:00:00:00:01:01");
    if (!reply.value("ok", false)) {
      std::printf("daemon memory: start %d failed: %s\n", i, compactText(reply).c_str());
      return 1;
    }
    paths.push_back(reply["socket"].get<std::string>());
  }
  std::this_thread::sleep_for(200ms);
  show("100 sessions started, no engine", daemon->pid(), &idle, kSessions);

  Engines engines(paths);
  auto end = std::chrono::steady_clock::now() + 30s;
  while (connectedSessions() < kSessions && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);
  show("100 sessions connected", daemon->pid(), &idle, kSessions);

  engines.send(64);
  std::this_thread::sleep_for(500ms);
  engines.drain();
  show("after 64 frames each way on each session", daemon->pid(), &idle, kSessions);
  std::printf("%-44s %8.2f MiB\n", "peak (VmHWM)", statusField(daemon->pid(), "VmHWM") / 1024.0);
  Json list = consoleCall({{"v", 1}, {"op", "vmnet.list"}});
  uint64_t toGuest = 0, fromGuest = 0;
  for (const auto& s : list.value("sessions", Json::array())) {
    toGuest += s.value("toGuest", uint64_t{0});
    fromGuest += s.value("fromGuest", uint64_t{0});
  }
  std::printf("frames relayed: %llu to guests, %llu from guests\n",
              static_cast<unsigned long long>(toGuest), static_cast<unsigned long long>(fromGuest));
  std::fflush(stdout);
  return 0;
}
