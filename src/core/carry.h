#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "os/service_manager.h"
#include "os/sources.h"
#include "os/unique_fd.h"
#include "usb/capture_carry.h"
#include "vmnet/session_carry.h"

namespace tavik {

// Carrying what runs across a restart of the daemon: with the setting TAVIK_KEEP_ON_STOP=1 and
// a service manager that keeps descriptors (systemd with FileDescriptorStoreMax=), the vmnet
// sessions' and the captured devices' descriptors go to its store as they are made, the state
// record follows every change, a SIGTERM keeps the sessions and captures instead of ending
// them when the manager is restarting the unit (a stop of the unit ends them as without the
// setting), and the next start (after that stop, or after a crash and the manager's restart)
// takes them back; the counters carried after a crash are those of the last second.
//
// Everything runs on the service queue.
class Carry {
 public:
  Carry(vmnet::VmnetSessions& sessions, usb::UsbContext& usb, std::string recordPath);

  // The start: takes back what the record and the stored descriptors of the last run allow,
  // before any request is read. A record that cannot be taken is said in one line, and what it
  // would have carried ends; stored descriptors nothing claims are given back to the manager.
  void takeBack(std::map<std::string, os::UniqueFd> stored);

  // The stop that keeps: the sessions held for the next run (those that cannot be are ended),
  // the captures left standing, and the record written.
  struct Held {
    vmnet::SessionCarry::Held sessions;
    size_t captures = 0;  // device keys kept: captured, lost or owned
  };
  Held hold();

  // The stop that keeps nothing: the record goes and is written no more, so that the sessions
  // and captures then ended leave nothing for the next start. Their stored descriptors go as
  // they end.
  void keepNothing();

 private:
  void writeRecord();

  std::string path_;
  usb::host::UsbHost& usbHost_;
  vmnet::platform::Vmnet& vmnet_;
  vmnet::SessionCarry sessions_;
  usb::CaptureCarry captures_;
  bool takingBack_ = false;
  bool keepingNothing_ = false;
  std::string written_;  // the record's members as last written
  // The counters move with every frame: the record follows them once a second, so that a run
  // that crashes leaves them at most that old.
  os::TimerSource refresh_;
};

// A start that carries nothing: what the last run stored or recorded goes, with one line; the
// captures it kept are given back to the host's drivers. On the service queue.
void dropCarried(std::map<std::string, os::UniqueFd> stored, usb::host::UsbHost& usbHost,
                 vmnet::platform::Vmnet& vmnet, const std::string& recordPath, const char* why);

// The setting: TAVIK_KEEP_ON_STOP=1.
bool keepOnStopSetting();

// How long a stop waits for the service manager to say whether it is a restart.
inline constexpr std::chrono::milliseconds kStopQuestionBound{1000};

// At a SIGTERM with the setting: whether the stop keeps what runs for the next start. The
// manager is asked: a restart of the unit keeps, a stop of it (systemctl stop, a removal, the
// shutdown) ends everything as without the setting, and a stop it cannot tell (no bus, an
// error, no answer within the bound) keeps, as the setting says. One line says which.
bool stopKeeps(os::ServiceManager& manager, std::chrono::milliseconds bound = kStopQuestionBound);

}  // namespace tavik
