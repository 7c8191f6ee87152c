#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/reply_writer.h"
#include "os/semaphore.h"
#include "os/serial_queue.h"
#include "os/sources.h"
#include "os/unique_fd.h"
#include "vmnet/platform/vmnet.h"

namespace tavik::vmnet {

// The pages of a receive buffer, mapped for it alone and given back to the system when it is
// released. A session's buffers are large (a few hundred KiB) and end with the session: from the
// heap, once the allocator's mmap threshold has risen past their size, they would be carved from
// the arena of whichever thread started the session and stay resident there after every session
// has gone. Throws std::bad_alloc when no pages can be mapped, as the standard allocator does.
void* mapBufferPages(size_t bytes);
void unmapBufferPages(void* pages, size_t bytes) noexcept;

// An allocator of buffers in pages of their own (above), whose value-initialisation leaves the
// bytes as they come: fresh pages read as zero, and those of slots that no frame has used yet are
// never written, so they cost no resident memory.
template <typename T>
struct UnfilledAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <typename U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(mapBufferPages(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { unmapBufferPages(p, n * sizeof(T)); }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const UnfilledAllocator<U>&) const noexcept {
    return true;
  }
};
using ReceiveBuffer = std::vector<uint8_t, UnfilledAllocator<uint8_t>>;

// One vmnet session: one VM joined to one vmnet interface, relayed to its engine over the
// session socket.
//
// A plain record, shared (std::shared_ptr) by the session registry, the packets-available handler,
// the engine connection thread, the write source's handler and any deferred teardown; it lives
// until the last of them lets go. Its descriptors and its interface are closed and stopped by
// explicit steps (start failure, refused engine, teardown), never by its destruction.
//
// Who touches what:
//  - set during the start on the service queue, before any other context sees the record, and
//    only read afterwards: vmId, mode, interfaceName, mac, socketPath, owner, queue, maxPacket,
//    mtu, started;
//  - shared across contexts, so atomic, each written by one context: closing, connected,
//    listenFd, clientFd, iface and the five counters;
//  - after the start, only on the session queue: pending, outbox, writeSource, writeArmed and the
//    contents of rxBuffer (the teardown frees rxBuffer once the packets handler is detached);
//  - only on the service queue: listenSocket.
//
// Descriptors: listenFd names the session socket, which listenSocket and the engine connection
// thread share; it closes when the last of them lets go, so the thread never polls a number that
// was closed and reused. clientFd has exactly one closer, decided on the session queue by the
// write-source set-up: the teardown once `connected` is true, else the engine connection thread.
// relayEnded is signalled by the engine connection thread after its last use of clientFd and
// iface; the teardown waits for it before it stops the interface and closes the descriptor.
class TavikVmnetSession {
 public:
  TavikVmnetSession(std::string vmId, std::string mode, std::optional<std::string> interfaceName,
                    std::string mac, std::string socketPath, uint32_t owner);

  std::string vmId;
  std::string mode;                          // "shared" or "bridged"
  std::optional<std::string> interfaceName;  // the host interface of a bridged session
  std::string mac;
  std::string socketPath;
  uint32_t owner;  // the only user whose engine may connect
  // Takes its sources' events in place: a packets-available or write-ready event runs on the
  // thread that saw it, one wake-up per event. Its items are short and never wait long.
  os::SerialQueue queue;
  // The vmnet layer owns the interface from its start until its stop; the record only names it.
  std::atomic<platform::Interface*> iface{nullptr};
  uint64_t maxPacket = 0;
  uint64_t mtu = 0;
  std::atomic<int> listenFd{-1};
  std::shared_ptr<os::UniqueFd> listenSocket;
  std::atomic<int> clientFd{-1};
  std::atomic<bool> closing{false};
  // Kept for the next run of the daemon (a stop that keeps sessions): the relays stop where a
  // frame ends and the session is not torn down. Set on the service queue, never cleared.
  std::atomic<bool> carrying{false};
  std::optional<std::vector<uint8_t>> pending;
  std::deque<std::vector<uint8_t>> outbox;
  std::unique_ptr<os::WriteSource> writeSource;
  bool writeArmed = false;
  // kReceiveSlots slots of a length field and maxPacket bytes, once allocated
  ReceiveBuffer rxBuffer;
  os::Semaphore relayEnded;

  // What a status report reads of the session, together in one cache line of their own.
  alignas(64) std::atomic<bool> connected{false};
  std::chrono::system_clock::time_point started;
  std::atomic<uint64_t> toGuest{0};
  std::atomic<uint64_t> toGuestDropped{0};  // by the daemon; see toGuestLost()
  std::atomic<uint64_t> fromGuest{0};
  std::atomic<uint64_t> fromGuestDropped{0};
  std::atomic<uint64_t> hostArpBroadcast{0};
  const void* liveMembers() const { return &connected; }

  // The frames the interface itself dropped on their way to the daemon since the start (its
  // queue was full while the daemon held back): asked of the vmnet layer while the interface
  // runs, fixed at its stop. Set by the start and the interface stop; none: 0. Service queue.
  std::function<uint64_t(platform::CountAge)> interfaceDropped;

  // Every frame from the network that did not reach the engine: those the daemon dropped and
  // those the interface dropped. What the description and the end line call "toGuestDropped".
  uint64_t toGuestLost(platform::CountAge age = platform::CountAge::kRecent) const {
    return toGuestDropped.load() + (interfaceDropped ? interfaceDropped(age) : 0);
  }

  // The frames from the guest that the interface refused (its port's guard dropped them): asked
  // of the vmnet layer while the interface runs, fixed at its stop, as interfaceDropped.
  std::function<uint64_t(platform::CountAge)> interfaceRefused;

  // A hand-over session: the engine was handed the device's descriptor and moves its frames
  // itself; the session has no socket, no relay and no thread, and lives while the engine does
  // (handOver is set by the start, before any other context sees the record). Its frame counts
  // are the device's, asked of the vmnet layer while the interface runs and fixed at its stop.
  bool handOver = false;
  std::string device;                                  // the device's name
  int32_t enginePid = 0;                               // the engine's process
  uint64_t engineStart = 0;                            // its start time (processStartTime)
  std::shared_ptr<os::ProcessExitSource> engineWatch;  // service queue
  std::function<platform::DeviceCounts(platform::CountAge)> deviceCounts;

  // Frames each way: the relays' counts, or a hand-over session's device's.
  uint64_t toGuestFrames(platform::CountAge age = platform::CountAge::kRecent) const {
    return handOver ? (deviceCounts ? deviceCounts(age).toGuest : 0) : toGuest.load();
  }
  uint64_t fromGuestFrames(platform::CountAge age = platform::CountAge::kRecent) const {
    return handOver ? (deviceCounts ? deviceCounts(age).fromGuest : 0) : fromGuest.load();
  }

  // Every frame from the guest that did not reach the network: those vmnet did not take and those
  // the interface refused. What the description and the end line call "fromGuestDropped".
  uint64_t fromGuestLost(platform::CountAge age = platform::CountAge::kRecent) const {
    return fromGuestDropped.load() + (interfaceRefused ? interfaceRefused(age) : 0);
  }
};

// The session description, member by member: calls member(name, value) for each of its 12
// members, sorted by name as replies carry them. "interface" and "socket" are optional texts
// (null when none), "seconds" the age (std::chrono::nanoseconds; a number of seconds with its
// fractional part in the reply), the counters unsigned 64-bit.
template <typename Member>
void describeSession(const TavikVmnetSession& s, std::chrono::system_clock::time_point now,
                     Member&& member) {
  member("connected", s.connected.load());
  member("fromGuest", s.fromGuestFrames());
  member("fromGuestDropped", s.fromGuestLost());
  member("hostArpBroadcast", s.hostArpBroadcast.load());
  member("id", s.vmId);
  member("interface", s.interfaceName);
  member("mac", s.mac);
  member("mode", s.mode);
  member("seconds", std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.started));
  // A hand-over session has no socket.
  member("socket", s.handOver ? std::optional<std::string>() : std::optional(s.socketPath));
  member("toGuest", s.toGuestFrames());
  member("toGuestDropped", s.toGuestLost());
}

// The session description as a JSON object.
Json sessionDescription(
    const TavikVmnetSession& session,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tavik::vmnet
