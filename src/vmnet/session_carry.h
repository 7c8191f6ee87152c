#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/state_record.h"
#include "os/unique_fd.h"
#include "vmnet/vmnet_sessions.h"

namespace tavik::vmnet {

struct CarriedSession;

// A record whose sessions part names one vm id twice is refused whole, as a cut one is: taken, the
// second entry would end, with its end line and its socket file, the session the first had just
// taken back. A record that was not taken is returned as it was.
StateRecord refuseRepeatedSessions(StateRecord record);

// Sessions carried across a restart of the daemon. While a session runs, the service manager's
// descriptor store holds what it needs to go on (its interface's descriptor, its session socket
// and, once connected, its engine connection) under storedName(); its part of the state record
// says the rest (owner, MAC, start time, counters). The next run takes both back: the interface
// goes on, the socket still listens and a connected engine keeps relaying without reconnecting.
//
// Everything runs on the service queue, except the sessions' own reports of a connected engine,
// which are posted there.
class SessionCarry {
 public:
  // recordChanged runs on the service queue whenever the sessions' part of the record changed.
  SessionCarry(VmnetSessions& sessions, std::function<void()> recordChanged);
  SessionCarry(const SessionCarry&) = delete;
  SessionCarry& operator=(const SessionCarry&) = delete;

  // The sessions' part of the record: one object per running session.
  Json record() const;

  // The stop that keeps the sessions for the next run: no more frames are taken from the
  // interfaces (they wait in its queue), engine reads stop where a frame ends, and what was
  // already taken for the engines is written to them, all within the bound. A session that
  // cannot be left so (its engine does not take the rest of a frame in time, or its interface
  // has no descriptor to keep) is ended with reason "daemon stopping".
  struct Held {
    size_t kept = 0;
    size_t ended = 0;
  };
  Held hold(std::chrono::milliseconds bound);

  // At start, before any request: the sessions of a record (its "sessions" member) go on with
  // the stored descriptors, which are taken out of `stored`. A session whose interface or socket
  // did not come back is ended with its end line. The number taken back.
  size_t takeBack(const Json& sessions, std::map<std::string, os::UniqueFd>& stored);

 private:
  void changed(const std::shared_ptr<TavikVmnetSession>& session);
  void store(const std::string& vmId, std::string_view what, int fd);
  // A hand-over session of the record: its device and the watch on its engine go on, when the
  // engine is still the process it was. Whether it was taken back; else its end line.
  bool takeBackHandedOver(const CarriedSession& carried, os::UniqueFd tap);

  VmnetSessions& sessions_;
  std::function<void()> recordChanged_;
  // The running sessions by vm id, and the names stored for each.
  std::map<std::string, std::shared_ptr<TavikVmnetSession>> running_;
  std::map<std::string, std::map<std::string, int>> stored_;
};

// The name a session's descriptor is stored under: what is "tap", "listen" or "engine".
std::string storedName(const std::string& vmId, std::string_view what);

}  // namespace tavik::vmnet
