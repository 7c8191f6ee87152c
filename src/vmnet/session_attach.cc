// "vmnet.attach": a hand-over session. The engine is handed its device's descriptor with the
// reply and moves its frames itself; the daemon keeps the device, its guard and a watch on the
// engine, and removes the device when the engine exits or the session is stopped.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/log.h"
#include "os/process_info.h"
#include "vmnet/vmnet_checks.h"
#include "vmnet/vmnet_sessions.h"

namespace tavik::vmnet {
namespace {

// Parents looked at from the peer up to the engine: more than any chain of a helper under an
// engine (QEMU, /bin/sh, the helper), far less than a loop could make of a bad reading.
constexpr int kMaxAncestors = 16;
// How long a read of the device's counts answers a report: reports of many sessions come often.
constexpr auto kRecentCounts = std::chrono::milliseconds(200);

// The engine's process: the pid the request names, which must be the peer itself or one of its
// ancestors and run as the requesting user (all its user ids); without one, the peer. 0 when it is
// none of these.
int32_t engineProcess(const Json& requested, int32_t peerPid, uint32_t uid) {
  if (peerPid <= 0) return 0;
  if (requested.is_null()) return os::processUid(peerPid) == uid ? peerPid : 0;
  if (!requested.is_number_integer() || requested.get<int64_t>() <= 0 ||
      requested.get<int64_t>() > INT32_MAX) {
    return 0;
  }
  auto wanted = static_cast<int32_t>(requested.get<int64_t>());
  int32_t pid = peerPid;
  for (int step = 0; step <= kMaxAncestors && pid > 0; ++step) {
    if (pid == wanted) return os::processUid(pid) == uid ? pid : 0;
    pid = os::parentProcessId(pid);
  }
  return 0;
}

// The device's counts, read at most every kRecentCounts; on the service queue and the teardown.
struct CountCache {
  std::mutex mutex;
  std::chrono::steady_clock::time_point readAt{};
  platform::DeviceCounts counts;
};

}  // namespace

std::optional<std::string> VmnetSessions::runHandedOver(
    const std::shared_ptr<TavikVmnetSession>& session) {
  TAVIK_ASSERT_ON_QUEUE(registry_.serviceQueue());
  TavikVmnetSession& s = *session;
  s.device = vmnet_.deviceName(s.iface.load());
  std::weak_ptr<TavikVmnetSession> weak = session;
  s.engineWatch =
      std::make_shared<os::ProcessExitSource>(registry_.serviceQueue(), s.enginePid, [this, weak] {
        if (auto live = weak.lock()) teardown(live, "its engine exited");
      });
  // Pinned, and still the process that was checked: a pid reused in between is not watched.
  if (!s.engineWatch->valid() || os::processStartTime(s.enginePid) != s.engineStart) {
    s.engineWatch->cancel();
    s.engineWatch.reset();
    return "bad pid";
  }

  // What the engine must not do with its descriptor ends the session at once.
  platform::Status watched =
      vmnet_.watchDevice(s.iface.load(), s.queue, [this, weak](const std::string& what) {
        if (auto live = weak.lock()) deferredTeardown(live, what);
      });
  if (watched != platform::kSuccess) {
    s.engineWatch->cancel();
    s.engineWatch.reset();
    return "vmnet " + s.mode + " interface could not start: its device cannot be watched";
  }

  // Counts from the device, fixed at its stop.
  auto cache = std::make_shared<CountCache>();
  s.deviceCounts = [this, &s, cache](platform::CountAge age) {
    std::lock_guard lock(cache->mutex);
    auto now = std::chrono::steady_clock::now();
    platform::Interface* running = s.iface.load();
    if (running != nullptr &&
        (age == platform::CountAge::kNow || now - cache->readAt >= kRecentCounts)) {
      if (auto counts = vmnet_.deviceCounts(running)) cache->counts = *counts;
      cache->readAt = now;
    }
    return cache->counts;
  };
  followInterfaceCounts(s);
  s.connected = true;

  // Registered; the engine may already have gone, which the armed watch reports at once.
  registry_.insert(session);
  s.engineWatch->resume();
  if (changed_) changed_(session);
  return std::nullopt;
}

Reply VmnetSessions::attach(const Json& request, uint32_t uid, int32_t peerPid) {
  TAVIK_ASSERT_ON_QUEUE(registry_.serviceQueue());
  auto member = [&](const char* key) {
    auto it = request.find(key);
    return it == request.end() ? Json() : *it;
  };

  // 1. Validation, as a start has it; nothing changes until it has passed.
  Json id = member("id");
  std::string vmId = id.is_null() ? newVmId() : std::string();
  auto interfaceId = parseVmId(id.is_null() ? Json(vmId) : id);
  if (!interfaceId) return errorReply("bad vm id");
  if (!id.is_null()) vmId = id.get<std::string>();
  Json modeValue = member("mode");
  if (!modeValue.is_string() || (modeValue != "shared" && modeValue != "bridged")) {
    return errorReply("bad mode");
  }
  std::string mode = modeValue.get<std::string>();
  Json macValue = member("mac");
  if (!macValue.is_null() && !isMacAddress(macValue)) return errorReply("bad mac");
  std::string mac = macValue.is_null() ? derivedMac(*interfaceId) : macValue.get<std::string>();
  std::optional<std::string> interfaceName;
  if (mode == "bridged") {
    interfaceName = bridgedInterface(member("interface"));
    if (!interfaceName) return errorReply("interface cannot be bridged");
  }
  int32_t engine = engineProcess(member("pid"), peerPid, uid);
  uint64_t engineStart = os::processStartTime(engine);
  if (engine == 0 || engineStart == 0) return errorReply("bad pid");

  // 2. The old session of this vm id ends first, whoever started it.
  if (auto old = registry_.find(vmId)) teardown(old, "replaced by a new session");

  // 3. The record, and its device with a bounded wait for the start's completion.
  auto session = std::make_shared<TavikVmnetSession>(vmId, mode, interfaceName, mac, "", uid);
  TavikVmnetSession& s = *session;
  s.handOver = true;
  s.enginePid = engine;
  s.engineStart = engineStart;
  platform::StartParameters parameters;
  parameters.mode =
      interfaceName ? platform::OperationMode::kBridged : platform::OperationMode::kShared;
  parameters.sharedInterfaceName = interfaceName;
  parameters.interfaceId = *interfaceId;
  parameters.mac = mac;
  parameters.handOver = true;
  platform::InterfaceParameters reported;
  if (auto failed = startAndWait(s, parameters, &reported)) {
    return errorReply("vmnet " + mode + " interface could not start: " + *failed);
  }
  platform::Interface* handle = s.iface.load();

  // 4. What the engine gets, and the watch on it; failing either, the device goes again.
  os::UniqueFd handed = vmnet_.handedDescriptor(handle);
  if (!handed) {
    interfaceStop(s);
    return errorReply("vmnet " + mode + " interface could not start: no descriptor to hand over");
  }
  s.maxPacket = reported.maxPacketSize != 0 ? reported.maxPacketSize : kDefaultMaxPacket;
  s.mtu = reported.mtu;
  if (auto failed = runHandedOver(session)) {
    interfaceStop(s);
    return errorReply(*failed);
  }
  logLine("vmnet %@: %@ device %@ handed over%@ (mtu %llu) to pid %d of uid %u", vmId, mode,
          s.device, interfaceName ? " on " + *interfaceName : std::string(), s.mtu, engine, uid);

  Json reply = Json::object();
  reply["ok"] = true;
  reply["id"] = vmId;
  reply["mac"] = mac;
  reply["interface"] = s.device;
  reply["mtu"] = s.mtu;
  Reply sent(std::move(reply));
  sent.attach(std::move(handed));
  return sent;
}

}  // namespace tavik::vmnet
