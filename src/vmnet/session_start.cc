// "vmnet.start": validation, replacement, the interface start, the session socket, registration.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "vmnet/engine_frame.h"
#include "vmnet/to_guest_relay.h"
#include "vmnet/vmnet_checks.h"
#include "vmnet/vmnet_sessions.h"

namespace tavik::vmnet {
namespace {

// What the start completion leaves for the request. Shared with the completion, which may come
// after the request gave up waiting; the request reads it only after it took the signal.
struct StartState {
  platform::Status status = platform::kFailure;
  uint64_t maxPacketSize = 0;
  uint64_t mtu = 0;
  os::Semaphore done;
};

int startDetachedThread(std::function<void()> body) {
  auto* heap = new std::function<void()>(std::move(body));
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int error = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(argument));
        (*fn)();
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attributes);
  if (error != 0) delete heap;
  return error;
}

// The session socket: bound, owned by the user, 0600, listening with a backlog of 1. On failure
// the errno of the failing call and nothing left behind (no descriptor, no file).
struct SocketResult {
  os::UniqueFd fd;
  int error = 0;
};

SocketResult openSessionSocket(const std::string& path, uint32_t owner, const SessionConfig& c) {
  auto injected = [&](const char* step) {
    if (c.failSocketStep != step) return false;
    errno = c.failSocketErrno;
    return true;
  };
  SocketResult result;
  bool bound = false;
  auto fail = [&] {
    result.error = errno;
    result.fd.reset();
    if (bound) ::unlink(path.c_str());
    return std::move(result);
  };

  result.fd.reset(injected("socket") ? -1 : ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!result.fd.valid()) return fail();

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  constexpr size_t kPathBytes = 103;  // the path field always ends in a zero byte
  static_assert(sizeof address.sun_path > kPathBytes);
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), kPathBytes));
  if (injected("bind") ||
      ::bind(result.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail();
  }
  bound = true;
  if (injected("chown") || ::chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) return fail();
  if (injected("chmod") || ::chmod(path.c_str(), 0600) != 0) return fail();
  if (injected("listen") || ::listen(result.fd.get(), 1) != 0) return fail();
  return result;
}

}  // namespace

std::vector<std::string> VmnetSessions::bridgeableInterfaces() {
  auto names = vmnet_.sharedInterfaceList();
  if (!names) return {};
  // Of what vmnet can bridge, what the host admits: the setting's list, or its NICs and LANs.
  std::erase_if(*names, [this](const std::string& name) { return !hosts_.admitsBridging(name); });
  return std::move(*names);
}

Json VmnetSessions::start(const Json& request, uint32_t uid) {
  TAVIK_ASSERT_ON_QUEUE(registry_.serviceQueue());
  auto member = [&](const char* key) {
    auto it = request.find(key);
    return it == request.end() ? Json() : *it;
  };

  // 1. Validation; nothing changes until it has passed.
  Json id = member("id");
  auto interfaceId = parseVmId(id);
  if (!interfaceId) return errorReply("bad vm id");
  Json modeValue = member("mode");
  if (!modeValue.is_string() || (modeValue != "shared" && modeValue != "bridged")) {
    return errorReply("bad mode");
  }
  std::string mode = modeValue.get<std::string>();
  if (!isMacAddress(member("mac"))) return errorReply("bad mac");
  std::optional<std::string> interfaceName;
  if (mode == "bridged") {
    interfaceName = bridgedInterface(member("interface"));
    if (!interfaceName) return errorReply("interface cannot be bridged");
  }
  std::string vmId = id.get<std::string>();

  // 2. The old session of this vm id ends first, whoever started it.
  if (auto old = registry_.find(vmId)) teardown(old, "replaced by a new session");

  // 3. The record.
  auto session = std::make_shared<TavikVmnetSession>(
      vmId, mode, interfaceName, member("mac").get<std::string>(),
      config_.socketDirectory + "/" + vmId + ".sock", uid);
  TavikVmnetSession& s = *session;

  // 4.-6. The interface, with a bounded wait for its completion.
  platform::StartParameters parameters;
  parameters.mode =
      interfaceName ? platform::OperationMode::kBridged : platform::OperationMode::kShared;
  parameters.sharedInterfaceName = interfaceName;
  parameters.allocateMacAddress = false;
  parameters.interfaceId = *interfaceId;
  parameters.mac = s.mac;
  platform::InterfaceParameters reported;
  if (auto failed = startAndWait(s, parameters, &reported)) {
    return errorReply("vmnet " + mode + " interface could not start: " + *failed);
  }
  uint64_t maxPacketSize = reported.maxPacketSize;
  uint64_t mtu = reported.mtu;

  // 8.-9. The interface runs.
  followInterfaceCounts(s);
  s.maxPacket = maxPacketSize != 0 ? maxPacketSize : kDefaultMaxPacket;
  s.mtu = mtu;
  s.rxBuffer.resize(kReceiveSlots * (kLengthBytes + s.maxPacket));

  // 10.-13. The session socket.
  ::mkdir(config_.socketDirectory.c_str(), 0755);
  ::chmod(config_.socketDirectory.c_str(), 0755);
  ::unlink(s.socketPath.c_str());
  SocketResult socket = openSessionSocket(s.socketPath, s.owner, config_);
  if (!socket.fd.valid()) {
    std::string text = std::strerror(socket.error);
    interfaceStop(s);
    return errorReply("socket " + s.socketPath + ": " + text);
  }

  // 14.-16. Registered and running, or undone without a trace.
  if (auto failed = run(session, std::move(socket.fd), {})) {
    return errorReply("vmnet " + mode + " interface could not start: " + *failed);
  }

  // 17.-18.
  logLine("vmnet %@: %@ interface started%@ (max packet %zu, mtu %llu) for uid %u; listening at %@",
          vmId, mode, interfaceName ? " on " + *interfaceName : std::string(), s.maxPacket, s.mtu,
          s.owner, s.socketPath);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["socket"] = s.socketPath;
  reply["maxPacket"] = s.maxPacket;
  reply["mtu"] = s.mtu;
  return reply;
}

void VmnetSessions::followInterfaceCounts(TavikVmnetSession& s) {
  s.interfaceDropped = [this, &s](platform::CountAge age) -> uint64_t {
    platform::Interface* running = s.iface.load();
    return running != nullptr ? vmnet_.droppedFrames(running, age) : 0;
  };
  s.interfaceRefused = [this, &s](platform::CountAge age) -> uint64_t {
    platform::Interface* running = s.iface.load();
    return running != nullptr ? vmnet_.refusedFrames(running, age) : 0;
  };
}

std::optional<std::string> VmnetSessions::bridgedInterface(const Json& name) {
  if (!name.is_string()) return std::nullopt;
  auto bridgeable = bridgeableInterfaces();
  if (std::find(bridgeable.begin(), bridgeable.end(), name.get<std::string>()) ==
      bridgeable.end()) {
    return std::nullopt;
  }
  return name.get<std::string>();
}

std::optional<std::string> VmnetSessions::startAndWait(TavikVmnetSession& s,
                                                       const platform::StartParameters& parameters,
                                                       platform::InterfaceParameters* reported) {
  auto state = std::make_shared<StartState>();
  platform::Interface* handle = vmnet_.startInterface(
      parameters, s.queue,
      [state](platform::Status status, std::optional<platform::InterfaceParameters> started) {
        state->status = status;
        if (status == platform::kSuccess && started) {
          state->maxPacketSize = started->maxPacketSize;
          state->mtu = started->mtu;
        }
        state->done.signal();
      });
  if (handle == nullptr) return "no interface";
  s.iface = handle;
  // The status is taken when the wait ends: a completion that comes later writes a state that
  // nobody reads any more. A wait that ran out is a plain failure.
  platform::Status status = platform::kFailure;
  if (state->done.waitFor(config_.startWait)) {
    status = state->status;
    reported->maxPacketSize = state->maxPacketSize;
    reported->mtu = state->mtu;
  }
  if (status == platform::kSuccess) return std::nullopt;
  interfaceStop(s);
  return statusText(status);
}

std::optional<std::string> VmnetSessions::run(const std::shared_ptr<TavikVmnetSession>& session,
                                              os::UniqueFd listening, os::UniqueFd engine) {
  TAVIK_ASSERT_ON_QUEUE(registry_.serviceQueue());
  TavikVmnetSession& s = *session;
  platform::Interface* handle = s.iface.load();
  // 14. Registered; from here on the session belongs to its queue, its thread and the teardown.
  s.listenFd = listening.get();
  s.listenSocket = std::make_shared<os::UniqueFd>(std::move(listening));
  registry_.insert(session);

  // Without its packets handler or its thread the session could neither relay nor end by itself
  // (the system is out of descriptors or threads): the start is undone without a trace, as for a
  // start that failed before the registration.
  auto undo = [&](const std::string& reason) -> std::optional<std::string> {
    s.closing = true;
    registry_.remove(s.vmId);
    if (s.connected) {
      s.queue.sync([&] { clearWriteSide(s); });
      s.clientFd = -1;  // the taken-over connection closes with its owner below
    }
    s.listenFd = -1;
    s.listenSocket.reset();
    ::unlink(s.socketPath.c_str());
    interfaceStop(s);
    return reason;
  };

  // An engine connection taken over is ready before the first frame is read for it: frames that
  // waited in the interface while no daemon ran go to the engine, not to the floor.
  if (engine) {
    s.clientFd = engine.get();
    s.queue.sync([&] { writeSourceSetUp(session, engine.get()); });
    if (!s.connected) return undo("its engine connection could not be taken over");
  }

  // 15. Packets-available events.
  platform::Status events =
      vmnet_.setEventCallback(handle, platform::kPacketsAvailable, s.queue,
                              [this, session](uint32_t) { vmnetReadLoop(*this, session); });
  if (events != platform::kSuccess) return undo(statusText(events));

  // 16. The engine connection thread, which takes over an engine already connected.
  engineThreads_++;
  auto body = [this, session, listening = s.listenSocket,
               connected = std::make_shared<os::UniqueFd>(std::move(engine))] {
    engineConnection(session, listening, std::move(*connected));
    engineThreads_--;
  };
  int error = config_.startThread ? config_.startThread(body) : startDetachedThread(body);
  if (error != 0) {
    engineThreads_--;
    return undo(std::strerror(error));
  }
  if (changed_) changed_(session);
  return std::nullopt;
}

}  // namespace tavik::vmnet
