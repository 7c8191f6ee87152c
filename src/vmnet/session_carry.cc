/*
 * Lets vmnet sessions outlive the daemon process that started them. Reports from the sessions
 * arrive in changed(), which keeps running_ and the descriptor store in step, and record() turns
 * running_ into JSON. At the stop, hold() halts the intake, drains what is owed to the engines and
 * ends the sessions that cannot be left in a clean state. In the next process takeBack() joins
 * each JSON entry with its stored descriptors and starts the session again, or logs its end. The
 * record's keys and the stored names are thus a format shared by two runs, so both sides have to
 * change together.
 */
#include "vmnet/session_carry.h"

#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "core/log.h"
#include "os/fd_store.h"
#include "os/process_info.h"
#include "vmnet/engine_frame.h"
#include "vmnet/vmnet_checks.h"

namespace tavik::vmnet {
namespace {

using std::chrono::system_clock;

// Wall-clock time, as the value is read by another process; takeBack() builds the time point again
// from the same unit. Parts below a microsecond are cut off.
int64_t microsecondsOf(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Reads what the session's queue works on, so call it on that queue, as hold() does through
// s.queue.sync.
bool hasBacklog(const TavikVmnetSession& s) {
  return (s.pending && !s.pending->empty()) || !s.outbox.empty();
}

// False as well for a descriptor that is no socket, since getsockopt fails there, and for a socket
// that is bound or connected but does not listen.
bool isListeningSocket(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
         listening != 0;
}

// Waits (polling, as nothing signals it) until the condition holds or the deadline passes.
template <typename Condition>
bool waitUntil(std::chrono::steady_clock::time_point deadline, Condition condition) {
  // The condition is tested before the clock, so a condition that already holds succeeds even when
  // the deadline has passed. hold() relies on this, as its sessions share one deadline.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

// A session of the record, as far as it can be read back: a member of the wrong type is none.
struct CarriedSession {
  std::string vmId, mode, mac;
  std::optional<std::string> interfaceName;
  uint32_t owner = 0;
  int64_t started = 0;
  uint64_t toGuest = 0, toGuestDropped = 0, fromGuest = 0, fromGuestDropped = 0,
           hostArpBroadcast = 0;
  // A hand-over session's engine: its pid and start time; pid 0 for a socket session.
  int32_t enginePid = 0;
  // A pid can be used again by another process; together with the start time it names one process.
  uint64_t engineStart = 0;
};

namespace {

// A count or an id: a whole number from 0 up, however the value holds it.
std::optional<uint64_t> unsignedOf(const Json& value) {
  // The JSON library keeps 5 as unsigned when parsed from text but as signed when built from an
  // int, so both forms are accepted. -1, 5.0 and "5" give none.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return value.get<uint64_t>();
  return std::nullopt;
}

// Strict on what a session cannot run without (id, mode, mac, owner, started) and lenient on
// counters, where a missing or malformed one reads as 0. An entry refused here is logged by
// takeBack() and skipped.
std::optional<CarriedSession> readCarried(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto count = [&](const char* key) -> uint64_t {
    auto it = entry.find(key);
    return it != entry.end() ? unsignedOf(*it).value_or(0) : 0;
  };
  CarriedSession c;
  auto id = text("id");
  auto mode = text("mode");
  auto mac = text("mac");
  auto owner = entry.find("owner");
  auto started = entry.find("started");
  // An owner that is no whole number becomes UINT64_MAX, so one comparison refuses text, -1 and
  // 4294967296 alike, while 4294967295 still passes.
  if (!id || !parseVmId(*id) || !mode || (*mode != "shared" && *mode != "bridged") || !mac ||
      owner == entry.end() || unsignedOf(*owner).value_or(UINT64_MAX) > UINT32_MAX ||
      started == entry.end() || !started->is_number_integer()) {
    return std::nullopt;
  }
  c.vmId = *id;
  c.mode = *mode;
  c.mac = *mac;
  c.interfaceName = text("interface");
  // takeBack() picks the operation mode by whether a name is present, so a bridged entry without
  // one would come back as shared.
  if (c.mode == "bridged" && !c.interfaceName) return std::nullopt;
  c.owner = static_cast<uint32_t>(*unsignedOf(*owner));
  c.started = started->get<int64_t>();
  c.toGuest = count("toGuest");
  c.toGuestDropped = count("toGuestDropped");
  c.fromGuest = count("fromGuest");
  c.fromGuestDropped = count("fromGuestDropped");
  c.hostArpBroadcast = count("hostArpBroadcast");
  // No "engine" member means a socket session. One that is present has to be whole: if it is no
  // object, both lookups yield end() and the entry is refused.
  if (auto engine = entry.find("engine"); engine != entry.end()) {
    auto pid = engine->is_object() ? engine->find("pid") : engine->end();
    auto start = engine->is_object() ? engine->find("start") : engine->end();
    if (pid == engine->end() || start == engine->end() ||
        unsignedOf(*pid).value_or(UINT64_MAX) > INT32_MAX || !unsignedOf(*start)) {
      return std::nullopt;
    }
    c.enginePid = static_cast<int32_t>(*unsignedOf(*pid));
    c.engineStart = *unsignedOf(*start);
    // 0 is the mark of a socket session, so an entry with this pid would be taken down the wrong
    // path.
    if (c.enginePid == 0) return std::nullopt;
  }
  return c;
}

}  // namespace

// The next run finds a descriptor by building the same name again, so a changed format would lose
// what the last run stored. The id keeps the sessions apart.
std::string storedName(const std::string& vmId, std::string_view what) {
  return std::string(os::kStoredNamePrefix) + "vmnet." + vmId + "." + std::string(what);
}

SessionCarry::SessionCarry(VmnetSessions& sessions, std::function<void()> recordChanged)
    : sessions_(sessions), recordChanged_(std::move(recordChanged)) {
  // The posted block holds the session by shared_ptr, so it still exists when changed() runs, even
  // if it was removed meanwhile.
  sessions_.setChanged([this](const std::shared_ptr<TavikVmnetSession>& session) {
    // The engine connection thread reports from its own thread; the rest comes on the queue.
    sessions_.registry().serviceQueue().async([this, session] { changed(session); });
  });
}

// Sessions report more than once, so a number already noted under the name is not stored again.
// For another number the old one is forgotten first: forgetting goes by name, and done afterwards
// it would take the new one along.
void SessionCarry::store(const std::string& vmId, std::string_view what, int fd) {
  std::string name = storedName(vmId, what);
  auto& names = stored_[vmId];
  if (fd < 0 || names[name] == fd) return;
  if (names.contains(name)) os::forgetStoredDescriptor(name);
  names[name] = fd;
  os::storeDescriptor(name, fd);
}

// Brings running_ and the stored descriptors in line with one session. Reports are handled later
// than they are made, so both branches check that the id still belongs to this very session.
void SessionCarry::changed(const std::shared_ptr<TavikVmnetSession>& session) {
  TavikVmnetSession& s = *session;
  if (s.closing) {
    // A newer session may hold the id by now; its entry and descriptors must survive the late end
    // of the old one.
    if (auto it = running_.find(s.vmId); it != running_.end() && it->second == session) {
      running_.erase(it);
      // The names come from stored_, so they are forgotten before that entry is erased.
      for (const auto& [name, fd] : stored_[s.vmId]) os::forgetStoredDescriptor(name);
      stored_.erase(s.vmId);
    }
  } else if (sessions_.registry().find(s.vmId) == session) {
    running_[s.vmId] = session;
    store(s.vmId, "tap", sessions_.vmnet().keptDescriptor(s.iface.load()));
    store(s.vmId, "listen", s.listenFd.load());
    if (s.connected) store(s.vmId, "engine", s.clientFd.load());
  } else {
    return;  // a report of a session replaced since
  }
  recordChanged_();
}

// Writes what readCarried() reads; if a required key is renamed here only, the next run drops the
// session. "socket" is not read back: takeBack() forms the path from its own configuration and the
// id.
Json SessionCarry::record() const {
  Json list = Json::array();
  for (const auto& [id, session] : running_) {
    const TavikVmnetSession& s = *session;
    Json entry = {{"id", s.vmId},
                  {"mode", s.mode},
                  {"mac", s.mac},
                  {"owner", s.owner},
                  {"socket", s.socketPath},
                  {"started", microsecondsOf(s.started)},
                  {"toGuest", s.toGuest.load()},
                  // The daemon's own drops: the interface's own count goes on with it.
                  {"toGuestDropped", s.toGuestDropped.load()},
                  {"fromGuest", s.fromGuest.load()},
                  // The guard's count does not go on: the next run's guard counts anew.
                  {"fromGuestDropped", s.fromGuestLost(platform::CountAge::kNow)},
                  {"hostArpBroadcast", s.hostArpBroadcast.load()}};
    // Null for a session without an interface name, which readCarried() takes as none.
    entry["interface"] = s.interfaceName ? Json(*s.interfaceName) : Json();
    if (s.handOver) {
      // No socket; the counts are the device's, which go on with it.
      entry["socket"] = Json();
      entry["engine"] = {{"pid", s.enginePid}, {"start", s.engineStart}};
    }
    list.push_back(std::move(entry));
  }
  return list;
}

// The bound covers all sessions together: with 3 s, if the engine threads take 1 s to end, 2 s
// remain for all the draining.
SessionCarry::Held SessionCarry::hold(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (const auto& [id, session] : running_) {
    TavikVmnetSession& s = *session;
    // Set on every session before the common wait below, so they wind down side by side and not
    // one after another.
    s.carrying = true;
    if (platform::Interface* handle = s.iface.load()) {
      // Without a callback no new frames are taken in, so the backlog can only shrink while it is
      // drained.
      sessions_.vmnet().setEventCallback(handle, 0, std::nullopt, nullptr);
    }
  }
  // Engine threads end once their engine's reads stop where a frame ends (within the socket's
  // one-second read timeout when the engine sends nothing) or, still waiting for an engine,
  // at their next poll.
  waitUntil(deadline, [&] { return sessions_.engineThreads() == 0; });

  // Collected first and ended after the loop, because changed() erases from running_, the map
  // being walked.
  std::vector<std::shared_ptr<TavikVmnetSession>> unkept;
  for (const auto& [id, session] : running_) {
    TavikVmnetSession& s = *session;
    // An interface the vmnet layer cannot hand over is stopped as usual.
    if (sessions_.vmnet().keptDescriptor(s.iface.load()) < 0) {
      unkept.push_back(session);
      continue;
    }
    if (s.handOver) continue;  // the engine moves its frames itself: nothing to drain
    // Each look at the backlog is a short visit to the session's queue, which is free between the
    // polls to go on writing.
    bool drained = waitUntil(deadline, [&] {
      bool backlog = false;
      s.queue.sync([&] { backlog = hasBacklog(s); });
      return !backlog;
    });
    // A frame the engine has part of must reach it whole, or its stream would be cut.
    bool cut = false;
    s.queue.sync([&] { cut = s.pending && !s.pending->empty(); });
    // Running out of time is no reason by itself to end a session: if only whole frames wait in
    // the outbox, they can be dropped without harm to the stream.
    if (!drained && cut) {
      unkept.push_back(session);
      continue;
    }
    // Counted before the clear, while the size is still known: with 3 frames left and 1 dropped
    // earlier, the record says 4.
    s.queue.sync([&] {
      s.toGuestDropped += s.outbox.size();
      s.outbox.clear();
    });
    if (s.connected) {
      // A relay that did not reach a frame's end in time is ended: its teardown then waits for
      // the signal this wait did not take.
      auto left = std::max(deadline - std::chrono::steady_clock::now(),
                           std::chrono::steady_clock::duration::zero());
      // Once the deadline has passed, the time left is zero, and only a relay that has already
      // ended gets through.
      if (!s.relayEnded.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(left))) {
        unkept.push_back(session);
        continue;
      }
      // The report of a new connection may still be queued behind this call, which occupies the
      // service queue, so the engine's descriptor is stored here directly.
      store(s.vmId, "engine", s.clientFd.load());
    }
  }
  for (const auto& session : unkept) sessions_.teardown(session, "daemon stopping");
  // Called directly, since a posted report would run only after hold() has returned, too late for
  // the counts below. It follows the teardown because changed() removes only a closing session.
  for (const auto& session : unkept) changed(session);
  // The ended sessions have left running_ by now: of 3 with 1 unkept, this gives kept 2 and ended
  // 1.
  return {.kept = running_.size(), .ended = unkept.size()};
}

// Each entry either goes on and is counted, or leaves a log line. One that fails does not stop
// those after it.
size_t SessionCarry::takeBack(const Json& record, std::map<std::string, os::UniqueFd>& stored) {
  size_t taken = 0;
  // Moves the descriptor out of the map, or gives an empty one when none was stored. What no entry
  // asks for stays there for the caller.
  auto take = [&](const std::string& vmId, std::string_view what) {
    auto it = stored.find(storedName(vmId, what));
    if (it == stored.end()) return os::UniqueFd();
    os::UniqueFd fd = std::move(it->second);
    stored.erase(it);
    return fd;
  };
  // Anything but a list counts as an empty one, so the result is 0 and nothing is logged.
  for (const Json& entry : record.is_array() ? record : Json::array()) {
    auto c = readCarried(entry);
    if (!c) {
      logLine("vmnet: a carried session could not be read; not taken back");
      continue;
    }
    if (c->enginePid != 0) {
      if (takeBackHandedOver(*c, take(c->vmId, "tap"))) ++taken;
      continue;
    }
    // All three are taken before any check, so a session that fails leaves none of its descriptors
    // in the map.
    os::UniqueFd tap = take(c->vmId, "tap");
    os::UniqueFd listening = take(c->vmId, "listen");
    os::UniqueFd engine = take(c->vmId, "engine");
    auto session = std::make_shared<TavikVmnetSession>(
        c->vmId, c->mode, c->interfaceName, c->mac,
        sessions_.config().socketDirectory + "/" + c->vmId + ".sock", c->owner);
    TavikVmnetSession& s = *session;
    s.started = system_clock::time_point(std::chrono::microseconds(c->started));
    // The counters go on from the record: a session that had sent 7 frames to its guest counts the
    // next as its eighth.
    s.toGuest = c->toGuest;
    s.toGuestDropped = c->toGuestDropped;
    s.fromGuest = c->fromGuest;
    s.fromGuestDropped = c->fromGuestDropped;
    s.hostArpBroadcast = c->hostArpBroadcast;

    std::string why;
    platform::StartParameters parameters;
    parameters.mode =
        c->interfaceName ? platform::OperationMode::kBridged : platform::OperationMode::kShared;
    parameters.sharedInterfaceName = c->interfaceName;
    // readCarried() accepted only an id that parses, so there is a value to dereference.
    parameters.interfaceId = *parseVmId(c->vmId);
    parameters.mac = c->mac;
    platform::InterfaceParameters reported;
    platform::Interface* handle = nullptr;
    // Adoption comes last because it consumes the interface's descriptor; until then it can still
    // be dropped.
    if (!tap) {
      why = "its interface was not kept";
    } else if (!isListeningSocket(listening.get())) {
      why = "its session socket was not kept";
      // The interface came back, but no engine could connect to it, so the vmnet layer is told to
      // drop it.
      sessions_.vmnet().dropKept(std::move(tap));
    } else if (handle = sessions_.vmnet().adoptInterface(std::move(tap), parameters, &reported);
               handle == nullptr) {
      why = "its interface is gone";
    }
    if (handle != nullptr) {
      s.iface = handle;
      // The handle is loaded at each call and not captured, so once the interface is cleared the
      // answer is 0 instead of a call on an old handle.
      s.interfaceDropped = [this, &s](platform::CountAge age) -> uint64_t {
        platform::Interface* running = s.iface.load();
        return running != nullptr ? sessions_.vmnet().droppedFrames(running, age) : 0;
      };
      s.interfaceRefused = [this, &s](platform::CountAge age) -> uint64_t {
        platform::Interface* running = s.iface.load();
        return running != nullptr ? sessions_.vmnet().refusedFrames(running, age) : 0;
      };
      // 0 means that no size was reported. The receive buffer below is sized from this value, so
      // it has to be settled first.
      s.maxPacket = reported.maxPacketSize != 0 ? reported.maxPacketSize : kDefaultMaxPacket;
      s.mtu = reported.mtu;
      s.rxBuffer.resize(kReceiveSlots * (kLengthBytes + s.maxPacket));
      // Noted now, because run() takes the engine descriptor away and the log line below still
      // needs the answer.
      bool connected = engine.valid();
      if (auto failed = sessions_.run(session, std::move(listening), std::move(engine))) {
        why = *failed;
      } else {
        logLine("vmnet %@: taken back from the last run (%@%@, %@)", s.vmId, s.mode,
                s.interfaceName ? " on " + *s.interfaceName : std::string(),
                connected ? "engine connected" : "no engine yet");
        ++taken;
        continue;
      }
    }
    // Ended as a teardown ends it: its end line with its counters, its socket file gone.
    logLine(
        "vmnet %@: session ended (not taken back: %@); to guest %llu (+%llu dropped), from guest "
        "%llu (+%llu dropped)",
        s.vmId, why, s.toGuest.load(), s.toGuestDropped.load(), s.fromGuest.load(),
        s.fromGuestDropped.load());
    ::unlink(s.socketPath.c_str());
    // Forgotten by built names, as stored_ is filled only for running sessions. Left in the store,
    // they could reach yet another run with no session to claim them.
    for (const char* what : {"tap", "listen", "engine"}) {
      os::forgetStoredDescriptor(storedName(s.vmId, what));
    }
  }
  return taken;
}

// Like the socket path in takeBack(), but with only a device and a process to find again: the
// engine has its frames from the device itself.
bool SessionCarry::takeBackHandedOver(const CarriedSession& c, os::UniqueFd tap) {
  auto session =
      std::make_shared<TavikVmnetSession>(c.vmId, c.mode, c.interfaceName, c.mac, "", c.owner);
  TavikVmnetSession& s = *session;
  s.started = system_clock::time_point(std::chrono::microseconds(c.started));
  s.handOver = true;
  s.enginePid = c.enginePid;
  s.engineStart = c.engineStart;
  platform::StartParameters parameters;
  parameters.mode =
      c.interfaceName ? platform::OperationMode::kBridged : platform::OperationMode::kShared;
  parameters.sharedInterfaceName = c.interfaceName;
  parameters.interfaceId = *parseVmId(c.vmId);
  parameters.mac = c.mac;
  parameters.handOver = true;
  platform::InterfaceParameters reported;
  std::string why;
  if (!tap) {
    why = "its interface was not kept";
  } else if (os::processStartTime(c.enginePid) != c.engineStart) {
    why = "its engine exited";
    sessions_.vmnet().dropKept(std::move(tap));
  } else if (platform::Interface* handle =
                 sessions_.vmnet().adoptInterface(std::move(tap), parameters, &reported);
             handle == nullptr) {
    why = "its interface is gone";
  } else {
    s.iface = handle;
    s.maxPacket = reported.maxPacketSize != 0 ? reported.maxPacketSize : kDefaultMaxPacket;
    s.mtu = reported.mtu;
    auto failed = sessions_.runHandedOver(session);
    if (!failed) {
      logLine("vmnet %@: taken back from the last run (%@%@, device %@ handed over to pid %d)",
              s.vmId, s.mode, s.interfaceName ? " on " + *s.interfaceName : std::string(), s.device,
              s.enginePid);
      return true;
    }
    // The engine can also exit between the check above and this call; the end line then gives the
    // same reason as for one found gone at once.
    why = *failed == "bad pid" ? "its engine exited" : *failed;
    // Only this branch has an adopted interface that nothing runs, so only here is one stopped.
    sessions_.interfaceStop(s);
  }
  logLine("vmnet %@: session ended (not taken back: %@)", s.vmId, why);
  // No other name is looked up for a hand-over session.
  os::forgetStoredDescriptor(storedName(s.vmId, "tap"));
  return false;
}

StateRecord refuseRepeatedSessions(StateRecord record) {
  if (record.found != StateRecord::Found::kTaken) return record;
  auto sessions = record.members.find("sessions");
  if (sessions == record.members.end() || !sessions->is_array()) return record;
  std::set<std::string> seen;
  for (const Json& entry : *sessions) {
    auto id = entry.is_object() ? entry.find("id") : entry.end();
    if (id == entry.end() || !id->is_string()) continue;  // not read, so not taken either
    // insert() reports false for an id already in the set, so the second entry of an id is the one
    // that refuses the record.
    if (!seen.insert(id->get<std::string>()).second) {
      record.found = StateRecord::Found::kRefused;
      // Written before the members are cleared, because id points into them.
      record.reason = "it names the session " + id->get<std::string>() + " twice";
      // The whole record goes, other parts than the sessions included. The loop has to end right
      // after, as the list it walks is gone.
      record.members = Json();
      break;
    }
  }
  return record;
}

}  // namespace tavik::vmnet
