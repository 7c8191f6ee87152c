#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/unique_fd.h"

namespace tavik::os {

// What the service manager (systemd) hands the daemon and is told by it. Outside a service
// manager both do nothing.

// The listening stream socket passed at start (socket activation), taken out of the environment;
// none when none was passed for this process, or what was passed is not one listening socket.
UniqueFd takePassedListeningSocket();

// Tells the service manager of a change of state ("READY=1", "STOPPING=1").
void notifyServiceManager(std::string_view state);

// What the stop under way is, as the service manager has it: a restart (the unit is started
// again once this process has exited), a stop (nothing starts it again: what the manager keeps
// for the unit goes with it), or not known.
struct StopKind {
  enum class Kind { kRestart, kStop, kUnknown };
  Kind kind = Kind::kUnknown;
  // kRestart, kStop: the manager's job for the unit ("restart", "stop", ...; "none" without a
  // job). kUnknown: why it cannot be told.
  std::string why;
};

// The kind of stop that a job of the type (systemd's JobType) makes of a SIGTERM; an empty type
// is no job at all. A restart, however it was asked for (try-restart, reload-or-restart, through
// a dependency), runs as a "restart" job; a stop job replaced by a start while the unit stops
// leaves a "start" job.
StopKind stopKindOfJob(std::string_view jobType);

// The service manager's side of a stop.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Whether the stop under way (at SIGTERM) is a restart: the manager is asked, for no longer
  // than the bound.
  virtual StopKind stopKind(std::chrono::milliseconds bound) = 0;
};

// Where systemd is asked: its own socket (root's, where no bus daemon runs) or the system bus.
struct SystemdBusAddress {
  std::string address;     // a D-Bus address ("unix:path=...")
  bool busClient = false;  // through a bus daemon (Hello first)
};

// systemd: the unit this process runs as (sd_pid_get_unit), asked over /run/systemd/private,
// else over the system bus, for its job, if this process is the unit's main process.
std::unique_ptr<ServiceManager> makeSystemdServiceManager();
// The same over the given addresses, tried in order, and for the named unit (empty: this
// process's own).
std::unique_ptr<ServiceManager> makeSystemdServiceManager(std::vector<SystemdBusAddress> addresses,
                                                          std::string unit);

}  // namespace tavik::os
