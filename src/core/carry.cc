#include "core/carry.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/state_record.h"
#include "os/fd_store.h"

namespace tavik {
namespace {

// How long a keeping stop waits for relays to reach a frame's end and backlogs to drain: within
// the stop's own bound, with room for the rest of it.
constexpr std::chrono::milliseconds kHoldBound{2000};

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// What nothing took back goes back to the manager, which closes it; the captures it held go
// back to the host first, through the descriptors themselves, and an interface that outlives
// its descriptor (a macvtap device) goes with it. Then the host undoes what the last run left of
// its own.
void giveBack(std::map<std::string, os::UniqueFd>& stored, usb::host::UsbHost& usbHost,
              vmnet::platform::Vmnet& vmnet) {
  std::vector<os::UniqueFd> captures;
  for (auto& [name, fd] : stored) {
    os::forgetStoredDescriptor(name);
    if (usb::isStoredCaptureName(name)) {
      captures.push_back(std::move(fd));
    } else if (name.ends_with(".tap")) {
      vmnet.dropKept(std::move(fd));
    }
  }
  stored.clear();
  if (!captures.empty()) usbHost.giveBackKept(std::move(captures));
  usbHost.endTakeBack();
}

}  // namespace

bool keepOnStopSetting() {
  const char* value = std::getenv("TAVIK_KEEP_ON_STOP");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

Carry::Carry(vmnet::VmnetSessions& sessions, usb::UsbContext& usb, std::string recordPath)
    : path_(std::move(recordPath)),
      usbHost_(usb.host),
      vmnet_(sessions.vmnet()),
      sessions_(sessions, [this] { writeRecord(); }),
      captures_(usb, [this] { writeRecord(); }),
      refresh_(sessions.registry().serviceQueue(), std::chrono::seconds(1),
               std::chrono::milliseconds(100), [this] { writeRecord(); }) {
  ::mkdir(directoryOf(path_).c_str(), 0755);
}

void Carry::writeRecord() {
  if (takingBack_) return;  // written once, when everything is back
  if (keepingNothing_) return;
  Json members = {{"sessions", sessions_.record()}, {"usb", captures_.record()}};
  std::string text = compactText(members);
  if (text == written_) return;
  std::string error = writeStateRecord(path_, members);
  if (!error.empty()) {
    logLine("the record of what a restart keeps could not be written: %@", error);
    return;
  }
  written_ = std::move(text);
}

void Carry::takeBack(std::map<std::string, os::UniqueFd> stored) {
  StateRecord record =
      vmnet::refuseRepeatedSessions(usb::refuseRepeatedCaptures(readStateRecord(path_)));
  if (record.found == StateRecord::Found::kRefused) {
    logLine("the record of the last run cannot be taken (%@); starting clean", record.reason);
  } else if (record.found == StateRecord::Found::kNone && !stored.empty()) {
    logLine("descriptors of the last run came without its record; starting clean");
  } else if (record.found == StateRecord::Found::kTaken) {
    takingBack_ = true;
    size_t taken = sessions_.takeBack(record.members["sessions"], stored);
    size_t captures = captures_.takeBack(record.members["usb"], stored);
    takingBack_ = false;
    logLine("taken back from the last run: %@ vmnet sessions", taken);
    if (captures > 0 || record.members.contains("usb")) {
      logLine("taken back from the last run: %@ USB captures", captures);
    }
  }
  giveBack(stored, usbHost_, vmnet_);
  writeRecord();
  refresh_.resume();
}

Carry::Held Carry::hold() {
  refresh_.cancel();
  Held held{.sessions = sessions_.hold(kHoldBound), .captures = captures_.hold()};
  writeRecord();
  return held;
}

void Carry::keepNothing() {
  refresh_.cancel();
  keepingNothing_ = true;
  removeStateRecord(path_);
  written_.clear();
}

bool stopKeeps(os::ServiceManager& manager, std::chrono::milliseconds bound) {
  os::StopKind stop = manager.stopKind(bound);
  switch (stop.kind) {
    case os::StopKind::Kind::kRestart:
      logLine("a restart (systemd's job: %@): keeping what runs for the next start", stop.why);
      return true;
    case os::StopKind::Kind::kStop:
      logLine("a stop (systemd's job: %@): ending everything, as without TAVIK_KEEP_ON_STOP",
              stop.why);
      return false;
    case os::StopKind::Kind::kUnknown:
      break;
  }
  logLine("cannot tell a restart from a stop (%@): keeping, as TAVIK_KEEP_ON_STOP says", stop.why);
  return true;
}

void dropCarried(std::map<std::string, os::UniqueFd> stored, usb::host::UsbHost& usbHost,
                 vmnet::platform::Vmnet& vmnet, const std::string& recordPath, const char* why) {
  // A daemon that is not root cannot read root's record, and has nothing of it to drop.
  StateRecord record = readStateRecord(recordPath);
  if (record.found == StateRecord::Found::kTaken || !stored.empty()) {
    logLine("what the last run kept is not taken back (%@); starting clean", why);
  }
  giveBack(stored, usbHost, vmnet);
  if (record.found == StateRecord::Found::kTaken) removeStateRecord(recordPath);
}

}  // namespace tavik
