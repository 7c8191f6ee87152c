#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/unique_fd.h"
#include "vmnet/platform/kept_process_linux.h"

namespace tavik::vmnet::platform {

// A helper program (dnsmasq) that systemd runs for the daemon as a transient service of its own,
// asked for over systemd's bus: in a sandbox of its own, as its unprivileged user with only the
// capabilities it is given, bound to the daemon's own unit (it ends when that unit stops), started
// again by systemd one second after it ends, and stopped when this value goes. So the daemon's unit
// needs none of the privileges that only the program uses, nor the right to signal it.
//
// A service of the same name that an earlier run left (a daemon killed and restarted by systemd)
// is stopped and replaced. One thread of this value's own follows the service (on a new connection
// after systemd executes itself again) and writes a log line when the program ends and systemd
// starts it again, or when systemd gives up on it.
class TransientService final : public KeptProgram {
 public:
  struct Settings {
    std::string unit;                   // "tavik-usb-helper-dhcp.service"
    std::vector<std::string> argv;      // argv[0] is the program's absolute path
    std::string user;                   // who it runs as
    uint64_t capabilities = 0;          // bits of CAP_* numbers, kept as ambient capabilities
    std::vector<std::string> writable;  // the only paths it may write
  };

  // Asks systemd for the service on a thread of this value's own and returns at once; that
  // thread then calls `started` with "" once the service runs, or with why it does not
  // ("systemd's bus: ...", "tavik-usb-helper-dhcp.service: ..."), within a few seconds however
  // systemd answers: connecting and each call on the bus are bounded, and the job's end is
  // awaited 5 seconds at most. `name` is for the log lines ("vmnet shared network: dnsmasq ...").
  using Started = std::function<void(const std::string& error)>;
  TransientService(std::string name, Settings settings, Started started);
  // Stops the service and waits for it to end (5 seconds at most).
  ~TransientService() override;
  TransientService(const TransientService&) = delete;
  TransientService& operator=(const TransientService&) = delete;

  // The program's pid as systemd last said it; 0 between runs.
  pid_t pid() const override { return pid_.load(); }

  struct Bus;

 private:
  // Starts the unit and keeps its connection in bus_; why not when it did not start.
  std::string startUnit(Settings& settings);
  void follow();
  bool stopComesWithin(std::chrono::milliseconds limit);
  // Reads the service's state after a change, with a log line when the program has ended.
  void look();

  std::string name_;
  // The follower's own while it runs, the destructor's after; null when the service never started.
  std::unique_ptr<Bus> bus_;
  os::UniqueFd stop_;  // an eventfd, written once by the destructor
  std::atomic<pid_t> pid_{0};
  std::string subState_;  // follow()'s own
  std::thread follower_;
};

}  // namespace tavik::vmnet::platform
