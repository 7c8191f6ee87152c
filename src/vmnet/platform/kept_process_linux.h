#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "os/unique_fd.h"

namespace tavik::vmnet::platform {

// A helper program kept running for the daemon, which ends when this value goes: by the daemon
// itself (KeptProcess) or by systemd (TransientService).
class KeptProgram {
 public:
  virtual ~KeptProgram() = default;
  // Its pid while it runs, 0 between runs.
  virtual pid_t pid() const = 0;
};

// A helper program the daemon keeps running (dnsmasq): started at once, started again with a log
// line whenever it ends, and ended (SIGTERM, then SIGKILL after two seconds) when this value goes.
// It also dies with the daemon: it gets SIGKILL when the thread that started it ends, and one
// thread of this value's own starts and waits for it for its whole life, so a daemon that is
// killed leaves no such process behind. Since the kernel forgets that order when a process
// changes its user, the program does not drop its privileges itself: it is started as its
// unprivileged user already, with only the capabilities it is given (ambient capabilities).
//
// The program runs with an empty environment, standard input and output on /dev/null and no other
// descriptor of the daemon's. Restarts back off from 1 to 60 seconds while it keeps ending within
// a few seconds of its start.
class KeptProcess final : public KeptProgram {
 public:
  // Who it runs as: an unprivileged user, its group and the capabilities (bits of CAP_* numbers)
  // it keeps. uid 0 keeps the daemon's own credentials.
  struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    uint64_t capabilities = 0;
  };
  // `name` is for the log lines ("vmnet shared network: dnsmasq ...").
  KeptProcess(std::string name, std::vector<std::string> argv, Credentials credentials);
  ~KeptProcess() override;
  KeptProcess(const KeptProcess&) = delete;
  KeptProcess& operator=(const KeptProcess&) = delete;

  pid_t pid() const override { return pid_.load(); }
  // How many times it was started.
  int starts() const { return starts_.load(); }

 private:
  void keep();
  pid_t spawn();
  enum class Woken { kEnded, kStop, kTimeout };
  // Waits until the process behind the pidfd (none: -1) ends, the stop comes (when watched) or the
  // time is up.
  Woken wait(int pidfd, bool watchStop, std::chrono::milliseconds limit);

  std::string name_;
  std::vector<std::string> argv_;
  Credentials credentials_;
  os::UniqueFd stop_;  // an eventfd, written once by the destructor
  std::atomic<pid_t> pid_{0};
  std::atomic<int> starts_{0};
  std::thread keeper_;
};

}  // namespace tavik::vmnet::platform
