// The one way a session ends, and the interface stop that it and failed starts use.
#include <sys/socket.h>
#include <unistd.h>

#include "core/log.h"
#include "vmnet/to_guest_relay.h"
#include "vmnet/vmnet_sessions.h"

namespace tavik::vmnet {

VmnetSessions::VmnetSessions(SessionRegistry& registry, platform::Vmnet& vmnet,
                             platform::HostInterfaces& hosts, SessionConfig config)
    : registry_(registry), vmnet_(vmnet), hosts_(hosts), config_(std::move(config)) {}

void VmnetSessions::teardown(const std::shared_ptr<TavikVmnetSession>& session,
                             std::string_view reason) {
  TAVIK_ASSERT_ON_QUEUE(registry_.serviceQueue());
  TavikVmnetSession& s = *session;
  if (s.closing.exchange(true)) return;
  if (registry_.find(s.vmId) == session) registry_.remove(s.vmId);
  if (changed_) changed_(session);
  logLine(
      "vmnet %@: session ended (%@); to guest %llu (+%llu dropped), from guest %llu (+%llu "
      "dropped)",
      s.vmId, reason, s.toGuestFrames(platform::CountAge::kNow),
      s.toGuestLost(platform::CountAge::kNow), s.fromGuestFrames(platform::CountAge::kNow),
      s.fromGuestLost(platform::CountAge::kNow));

  if (s.handOver) {
    // No socket, relay or thread: the engine's watch goes, then the device (removed by the
    // layer even while the engine still holds it).
    if (auto watch = std::exchange(s.engineWatch, nullptr)) watch->cancel();
    interfaceStop(s);
    return;
  }

  // Who closes the engine connection is settled on the session queue, where the write-source
  // set-up runs: once it has made the session connected, the teardown; before that the engine
  // connection thread, and then the teardown leaves the descriptor alone.
  bool ownsEngine = false;
  s.queue.sync([&] { ownsEngine = s.connected.load(); });
  int client = ownsEngine ? s.clientFd.load() : -1;
  if (client >= 0) ::shutdown(client, SHUT_RDWR);  // ends the relay's read at once

  if (int listening = s.listenFd.exchange(-1); listening >= 0) {
    // Wakes the engine connection thread out of its poll; the descriptor closes when the thread
    // has let go of it too, so its number is never reused under the thread.
    ::shutdown(listening, SHUT_RDWR);
    s.listenSocket.reset();
  }
  ::unlink(s.socketPath.c_str());

  s.queue.sync([&] { clearWriteSide(s); });

  // The engine connection thread's last read of clientFd and write to iface come first.
  if (ownsEngine) s.relayEnded.wait();
  interfaceStop(s);
  if (client >= 0) {
    ::close(client);
    s.clientFd = -1;
  }
  ReceiveBuffer().swap(s.rxBuffer);
}

void VmnetSessions::deferredTeardown(std::shared_ptr<TavikVmnetSession> session,
                                     std::string reason) {
  deferredTeardowns_++;
  registry_.serviceQueue().async([this, session = std::move(session), reason = std::move(reason)] {
    teardown(session, reason);
  });
}

void VmnetSessions::interfaceStop(TavikVmnetSession& s) {
  TAVIK_ASSERT_ON_QUEUE(registry_.serviceQueue());
  platform::Interface* handle = s.iface.exchange(nullptr);
  if (handle == nullptr) return;
  // The interface's count goes with it: what it has counted so far stays the session's.
  if (s.handOver) {
    platform::DeviceCounts counts =
        s.deviceCounts ? s.deviceCounts(platform::CountAge::kNow) : platform::DeviceCounts{};
    s.deviceCounts = [counts](platform::CountAge) { return counts; };
  }
  uint64_t dropped = vmnet_.droppedFrames(handle, platform::CountAge::kNow);
  s.interfaceDropped = [dropped](platform::CountAge) { return dropped; };
  uint64_t refused = vmnet_.refusedFrames(handle, platform::CountAge::kNow);
  s.interfaceRefused = [refused](platform::CountAge) { return refused; };
  vmnet_.setEventCallback(handle, 0, std::nullopt, nullptr);
  // The semaphore rides with the completion, which may come after the wait gave up.
  auto stopped = std::make_shared<os::Semaphore>();
  platform::Status status =
      vmnet_.stopInterface(handle, s.queue, [stopped](platform::Status) { stopped->signal(); });
  if (status == platform::kSuccess) stopped->waitFor(config_.stopWait);
}

}  // namespace tavik::vmnet
