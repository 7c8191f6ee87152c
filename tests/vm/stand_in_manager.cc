// A service manager for the test VM, where no systemd runs: the stand-in's notification socket
// and descriptor store, and a loop that starts the daemon with TAVIK_KEEP_ON_STOP=1 and starts
// it again whenever it exits (as systemd restarts a unit), passing it the activation socket and
// the store. It ends once /tmp/manager.stop exists when the daemon exits, and waits for
// /tmp/manager.hold to go before the next start.
//
//   stand_in_manager DAEMON LOG
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness/session_peers.h"
#include "harness/stand_in_service_manager.h"

namespace {

// In the child: the descriptors from 3 on, as sd_listen_fds_with_names reads them.
[[noreturn]] void runDaemon(const char* daemon, const char* log,
                            const std::vector<std::pair<std::string, int>>& passed,
                            const std::string& notify) {
  int out = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  // Copies above the target range first, so that no dup2 overwrites one not yet moved.
  std::vector<int> high;
  for (const auto& [name, fd] : passed) high.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
  std::string names;
  for (size_t i = 0; i < high.size(); ++i) {
    ::dup2(high[i], 3 + static_cast<int>(i));
    names += (i ? ":" : "") + passed[i].first;
  }
  ::setenv("LISTEN_FDS", std::to_string(high.size()).c_str(), 1);
  ::setenv("LISTEN_FDNAMES", names.c_str(), 1);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("TAVIK_KEEP_ON_STOP", "1", 1);
  ::setenv("NOTIFY_SOCKET", notify.substr(notify.find('=') + 1).c_str(), 1);
  ::execl(daemon, daemon, static_cast<char*>(nullptr));
  std::perror("exec");
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DAEMON LOG\n", argv[0]);
    return 2;
  }
  tavik::testing::StandInServiceManager manager;
  int activation = tavik::testing::activationSocket("/run/tavik-usb-helper.sock");
  if (activation < 0) return 1;
  for (;;) {
    auto passed = manager.passed(activation);
    pid_t child = ::fork();
    if (child == 0) runDaemon(argv[1], argv[2], passed, manager.notifySocketSetting());
    int status = 0;
    ::waitpid(child, &status, 0);
    if (::access("/tmp/manager.stop", F_OK) == 0) return 0;
    while (::access("/tmp/manager.hold", F_OK) == 0) ::usleep(10000);
  }
}
