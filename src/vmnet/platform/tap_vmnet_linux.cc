#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "core/log.h"
#include "os/sources.h"
#include "os/unique_fd.h"
#include "vmnet/platform/device_watch_linux.h"
#include "vmnet/platform/dhcp_reservations_linux.h"
#include "vmnet/platform/link_control_linux.h"
#include "vmnet/platform/macvtap_linux.h"
#include "vmnet/platform/port_filter_linux.h"
#include "vmnet/platform/shared_network.h"
#include "vmnet/platform/tap_ring_linux.h"
#include "vmnet/platform/tap_vmnet.h"

namespace tavik::vmnet::platform {
namespace {

constexpr uint64_t kEthernetHeader = 14;
// How long a count read for CountAge::kRecent is answered from: a report of many sessions then
// reads each device's count a few times a second at most, however often it is asked for.
constexpr std::chrono::nanoseconds kRecentCount = std::chrono::milliseconds(200);
// Reads of one frame each after a read that found a single frame waiting (TapInterface).
constexpr int kSingleReads = 4;

// A TAP device counts a frame that finds its queue full as dropped on transmission (the kernel
// transmits to the reader), a macvtap device as dropped on reception; none when the count cannot
// be read.
std::optional<uint64_t> queueDrops(const std::string& device, const char* statistic) {
  os::UniqueFd fd(::open(("/sys/class/net/" + device + "/statistics/" + statistic).c_str(),
                         O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char text[32];
  ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  return std::strtoull(text, nullptr, 10);
}

// One frame with one write: the bytes written, or -errno.
int writeOne(int fd, const PacketDescriptor& packet) {
  ssize_t n;
  do {
    n = ::write(fd, packet.buffer, packet.size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : static_cast<int>(n);
}

ifreq requestFor(const std::string& name) {
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return request;
}

// A TAP device's guard on the shared bridge: its session's reserved address and its port filter,
// both given up with it.
struct GuardedPort {
  std::shared_ptr<DhcpReservations> reservations;
  std::shared_ptr<PortFilter> filter;
  std::string port, mac;
  bool filtered = false;
  // The chain's drop count as last read: what is reported when it cannot be read.
  std::atomic<uint64_t> refused{0};
  GuardedPort(std::shared_ptr<DhcpReservations> r, std::shared_ptr<PortFilter> f, std::string p,
              std::string m)
      : reservations(std::move(r)), filter(std::move(f)), port(std::move(p)), mac(std::move(m)) {}
  ~GuardedPort() {
    if (filtered) filter->remove(port);
    reservations->release(mac);
  }
  GuardedPort(const GuardedPort&) = delete;
  GuardedPort& operator=(const GuardedPort&) = delete;
};

// A handed-over macvtap device's guard on its sending, given up with it.
struct SourceGuard {
  std::shared_ptr<PortFilter> filter;
  std::string device;
  std::atomic<uint64_t> refused{0};  // the count as last read
  SourceGuard(std::shared_ptr<PortFilter> f, std::string d)
      : filter(std::move(f)), device(std::move(d)) {}
  ~SourceGuard() { filter->remove(device); }
  SourceGuard(const SourceGuard&) = delete;
  SourceGuard& operator=(const SourceGuard&) = delete;
};

class TapInterface final : public Interface {
 public:
  std::unique_ptr<GuardedPort> guard;        // a shared session's; goes after the device, `tap`
  std::unique_ptr<SourceGuard> sourceGuard;  // a handed-over macvtap device's; goes after it
  std::unique_ptr<Macvtap> macvtap;  // bridged onto a plain NIC; goes after its queue, `tap`
  os::UniqueFd tap;
  std::unique_ptr<TapRing> ring;  // none: one read per frame
  std::string name;
  uint64_t maxPacket = 0;
  bool handedOver = false;             // the engine holds the device too: the stop removes it
  std::unique_ptr<DeviceWatch> watch;  // of a handed-over device; made and ended on its queue

  // The device's own count of frames it dropped towards the reader (its queue was full), less
  // what it had counted at the start; kept with the time it was read, for kRecent.
  const char* dropStatistic = "tx_dropped";  // a macvtap device counts them as received
  uint64_t droppedAtStart = 0;
  std::atomic<uint64_t> dropped{0};
  std::atomic<int64_t> droppedReadAt{0};  // steady clock, nanoseconds; 0: never

  // Attached handler; only changed through setEventCallback.
  std::mutex mutex;
  std::unique_ptr<os::ReadSource> events;
  // The events are level-triggered: a frame left in the device raises the next at once. A
  // handler that returns before a read came back short (its consumer is full, or it goes on
  // reading later) holds them, so that it is not called again and again for the frames it left;
  // its next short read releases them.
  std::atomic<bool> eventsHeld{false};
  std::atomic<bool> readShort{false};  // since the event began
  // The last read took as many frames as it asked for: more are likely waiting. Only then does a
  // read go through the ring, which tries every buffer of the batch; with live traffic a read
  // finds a frame or two, and plain reads stop at the first empty one.
  std::atomic<bool> lastReadFull{false};
  // Reads left that take one frame and stop there. A read that found a single frame waiting
  // means live traffic, one frame to an event: reading on would only find the device empty, and
  // the level-triggered event reports a frame that is left. Every kSingleReads + 1-th read reads
  // on, so that frames that come faster than that are read in batches again.
  std::atomic<int> singleReadsLeft{0};

  // A frame the device can take whole; through a macvtap device, only with the session's MAC.
  bool fits(const PacketDescriptor& packet) const {
    return packet.size <= maxPacket && packet.size <= packet.bufferLength &&
           (!macvtap || macvtap->sentBySession(packet.buffer, packet.size));
  }

  void holdEvents() {
    std::lock_guard lock(mutex);
    if (!events) return;
    eventsHeld = true;
    events->suspend();
  }
  void releaseEvents() {
    if (!eventsHeld.exchange(false)) return;
    std::lock_guard lock(mutex);
    if (events) events->resume();
  }
};

class TapVmnet final : public Vmnet {
 public:
  TapVmnet(std::string sharedBridge, TapIo io, SharedNetworkOptions network)
      : sharedBridge_(sharedBridge),
        io_(io),
        filter_(std::make_shared<PortFilter>(network.nft)),
        sourceGuards_(std::make_shared<PortFilter>(network.nft, kSourceGuardTable)),
        shared_(std::move(sharedBridge), std::move(network)) {}

  std::optional<std::vector<std::string>> sharedInterfaceList() override {
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr) return std::nullopt;
    std::vector<std::string> bridges;
    for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
      std::string name = n->if_name;
      if (name != sharedBridge_ && (isBridge(name) || isPlainEthernet(name))) {
        bridges.push_back(std::move(name));
      }
    }
    ::if_freenameindex(names);
    return bridges;
  }

  Interface* startInterface(const StartParameters& parameters, os::SerialQueue queue,
                            StartCompletion completion) override {
    auto* interface = new TapInterface;
    InterfaceParameters reported;
    Status status = open(parameters, *interface, &reported);
    queue.async([status, reported, completion = std::move(completion)] {
      if (status == kSuccess) {
        completion(status, reported);
      } else {
        completion(status, std::nullopt);
      }
    });
    return interface;
  }

  Status setEventCallback(Interface* handle, uint32_t eventMask,
                          std::optional<os::SerialQueue> queue, EventHandler handler) override {
    auto* interface = static_cast<TapInterface*>(handle);
    if (interface == nullptr) return kInvalidArgument;
    std::lock_guard lock(interface->mutex);
    interface->events.reset();  // cancels the old source, which drops its handler
    interface->eventsHeld = false;
    if (eventMask == 0) return kSuccess;
    if (!queue || !handler || !interface->tap.valid()) return kInvalidArgument;
    // The source belongs to the interface, which outlives it (the stop drops the source first).
    auto events = std::make_unique<os::ReadSource>(
        *queue, interface->tap.get(), [interface, handler = std::move(handler), eventMask] {
          interface->readShort.store(false, std::memory_order_relaxed);
          handler(eventMask & kPacketsAvailable);
          if (!interface->readShort.load(std::memory_order_relaxed)) interface->holdEvents();
        });
    if (!events->valid()) return kFailure;
    interface->events = std::move(events);
    interface->events->resume();
    return kSuccess;
  }

  Status read(Interface* handle, PacketDescriptor* packets, int* count) override {
    auto* interface = static_cast<TapInterface*>(handle);
    if (interface == nullptr || count == nullptr || *count < 0) return kInvalidArgument;
    if (*count > 64) return kTooManyPackets;
    int want = *count;
    int got = 0;
    int error = 0;  // of the first read that failed other than for want of a frame
    int single = interface->singleReadsLeft.load(std::memory_order_relaxed);
    TapRing::Result results[TapRing::kMaxBatch];
    if (want > 1 && single > 0) {
      interface->singleReadsLeft.store(single - 1, std::memory_order_relaxed);
      ssize_t n;
      do {
        n = ::read(interface->tap.get(), packets[0].buffer, packets[0].bufferLength);
      } while (n < 0 && errno == EINTR);
      if (n > 0) {
        packets[0].size = static_cast<size_t>(n);
        got = 1;
      } else if (n < 0 && errno != EAGAIN) {
        error = errno;
      }
    } else if (want > 1 && interface->ring &&
               interface->lastReadFull.load(std::memory_order_relaxed) &&
               interface->ring->read(interface->tap.get(), packets, want, results)) {
      for (int i = 0; i < want; ++i) {
        if (results[i] <= 0) {
          if (results[i] < 0 && results[i] != -EAGAIN && error == 0) error = -results[i];
          continue;
        }
        // A frame that came in after an empty read moves up, so the frames read come first.
        if (got != i) std::swap(packets[got], packets[i]);
        packets[got++].size = static_cast<size_t>(results[i]);
      }
    } else {
      while (got < want) {
        PacketDescriptor& p = packets[got];
        ssize_t n = ::read(interface->tap.get(), p.buffer, p.bufferLength);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (n < 0 && errno != EAGAIN) error = errno;
          break;
        }
        p.size = static_cast<size_t>(n);
        ++got;
      }
    }
    if (got < want) {
      // Every frame that waited has been read, or the event reports the rest: the next frame is
      // an event again.
      interface->readShort.store(true, std::memory_order_relaxed);
      interface->releaseEvents();
      if (single == 0 && got == 1) {
        interface->singleReadsLeft.store(kSingleReads, std::memory_order_relaxed);
      }
    }
    interface->lastReadFull.store(got == want, std::memory_order_relaxed);
    *count = got;
    if (got == 0 && error != 0) return statusOfErrno(error);
    return kSuccess;
  }

  Status write(Interface* handle, PacketDescriptor* packets, int* count) override {
    auto* interface = static_cast<TapInterface*>(handle);
    if (interface == nullptr || count == nullptr || *count < 0) return kInvalidArgument;
    if (*count > 64) return kTooManyPackets;
    int want = *count;
    *count = 0;
    Status refused = kSuccess;  // why a frame was not taken
    // Several frames go through the ring in one call when there is one: 64 to a call it took
    // about a quarter less CPU time per frame than a write each, and moved more. A frame the
    // ring could not write without waiting, or did not get to, is written plainly.
    TapRing::Result results[TapRing::kMaxBatch];
    bool ringed = want > 1 && interface->ring &&
                  std::all_of(packets, packets + want,
                              [&](const PacketDescriptor& p) { return interface->fits(p); }) &&
                  interface->ring->write(interface->tap.get(), packets, want, results);
    for (int i = 0; i < want; ++i) {
      if (!interface->fits(packets[i])) {
        bool foreign = interface->macvtap &&
                       !interface->macvtap->sentBySession(packets[i].buffer, packets[i].size);
        refused = foreign ? kInvalidAccess : kPacketTooBig;
        continue;
      }
      bool inRing = ringed && results[i] != -EAGAIN && results[i] != -ECANCELED;
      int r = inRing ? results[i] : writeOne(interface->tap.get(), packets[i]);
      if (r == static_cast<int>(packets[i].size)) {
        ++*count;
      } else if (refused == kSuccess) {
        refused = r < 0 ? statusOfErrno(-r) : kFailure;
      }
    }
    return *count == want ? kSuccess : refused;
  }

  uint64_t droppedFrames(Interface* handle, CountAge age) override {
    auto* interface = static_cast<TapInterface*>(handle);
    if (interface == nullptr) return 0;
    // A coarse clock: reports ask for every session's count, and reading it costs a few
    // nanoseconds where the fine one may cost a system call.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    int64_t now = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    int64_t readAt = interface->droppedReadAt.load(std::memory_order_relaxed);
    if (age == CountAge::kRecent && readAt != 0 && now - readAt < kRecentCount.count()) {
      return interface->dropped.load(std::memory_order_relaxed);
    }
    if (auto count = queueDrops(interface->name, interface->dropStatistic)) {
      uint64_t since = *count >= interface->droppedAtStart ? *count - interface->droppedAtStart : 0;
      interface->dropped.store(since, std::memory_order_relaxed);
    }
    interface->droppedReadAt.store(now, std::memory_order_relaxed);
    return interface->dropped.load(std::memory_order_relaxed);
  }

  // What the port's filter dropped; the filter lists every port's count at once, and reports
  // answer from a listing a moment old.
  uint64_t refusedFrames(Interface* handle, CountAge age) override {
    auto* interface = static_cast<TapInterface*>(handle);
    if (interface != nullptr && interface->sourceGuard) {
      SourceGuard& guard = *interface->sourceGuard;
      auto count = sourceGuards_->dropped(
          guard.device, age == CountAge::kNow ? PortFilter::Age::kNow : PortFilter::Age::kRecent);
      if (count) guard.refused.store(*count, std::memory_order_relaxed);
      return guard.refused.load(std::memory_order_relaxed);
    }
    if (interface == nullptr || !interface->guard || !interface->guard->filtered) return 0;
    GuardedPort& guard = *interface->guard;
    auto count = filter_->dropped(
        guard.port, age == CountAge::kNow ? PortFilter::Age::kNow : PortFilter::Age::kRecent);
    if (count) guard.refused.store(*count, std::memory_order_relaxed);
    return guard.refused.load(std::memory_order_relaxed);
  }

  os::UniqueFd handedDescriptor(Interface* handle) override {
    auto* interface = static_cast<TapInterface*>(handle);
    if (interface == nullptr || !interface->handedOver || !interface->tap) return {};
    return os::UniqueFd(::fcntl(interface->tap.get(), F_DUPFD_CLOEXEC, 0));
  }

  Status watchDevice(Interface* handle, os::SerialQueue queue,
                     std::function<void(const std::string&)> changed) override {
    auto* interface = static_cast<TapInterface*>(handle);
    if (interface == nullptr || !interface->handedOver) return kInvalidArgument;
    Status status = kFailure;
    queue.sync([&] {
      interface->watch = std::make_unique<DeviceWatch>(interface->name, queue, std::move(changed));
      if (interface->watch->valid()) {
        status = kSuccess;
      } else {
        interface->watch.reset();
      }
    });
    return status;
  }

  std::string deviceName(Interface* handle) override {
    auto* interface = static_cast<TapInterface*>(handle);
    return interface != nullptr ? interface->name : std::string();
  }

  // A TAP device transmits to its reader and receives what the reader writes; a macvtap device
  // counts the other way round.
  std::optional<DeviceCounts> deviceCounts(Interface* handle) override {
    auto* interface = static_cast<TapInterface*>(handle);
    if (interface == nullptr) return std::nullopt;
    bool macvtap = interface->macvtap != nullptr;
    auto toGuest = queueDrops(interface->name, macvtap ? "rx_packets" : "tx_packets");
    auto fromGuest = queueDrops(interface->name, macvtap ? "tx_packets" : "rx_packets");
    auto dropped = queueDrops(interface->name, interface->dropStatistic);
    if (!toGuest || !fromGuest || !dropped) return std::nullopt;
    return DeviceCounts{
        *toGuest, *fromGuest,
        *dropped >= interface->droppedAtStart ? *dropped - interface->droppedAtStart : 0};
  }

  // A TAP device goes with its last descriptor; a macvtap device stays while its queue is kept
  // (and after, until it is removed).
  int keptDescriptor(Interface* handle) override {
    auto* interface = static_cast<TapInterface*>(handle);
    return interface != nullptr ? interface->tap.get() : -1;
  }

  Interface* adoptInterface(os::UniqueFd kept, const StartParameters& parameters,
                            InterfaceParameters* reported) override {
    // A TAP device whose link was removed meanwhile answers no TUNGETIFF (EBADFD), a macvtap
    // queue whose device was removed neither (ENOLINK).
    ifreq request{};
    if (!kept || ::ioctl(kept.get(), TUNGETIFF, &request) != 0 ||
        (request.ifr_flags & IFF_TAP) == 0) {
      return nullptr;
    }
    if (std::string device = Macvtap::deviceOfQueue(kept.get()); !device.empty()) {
      return adoptMacvtap(std::move(kept), device, parameters, reported);
    }
    std::string bridge = sharedBridge_;
    if (parameters.mode == OperationMode::kShared) {
      if (shared_.prepare() != kSuccess) return nullptr;
    } else if (!parameters.sharedInterfaceName || *parameters.sharedInterfaceName == bridge ||
               !isBridge(*parameters.sharedInterfaceName)) {
      return nullptr;
    } else {
      bridge = *parameters.sharedInterfaceName;
    }
    auto interface = std::make_unique<TapInterface>();
    interface->tap = std::move(kept);
    interface->name = request.ifr_name;
    ::fcntl(interface->tap.get(), F_SETFL, O_RDWR | O_NONBLOCK);
    if (parameters.mode == OperationMode::kShared && guard(parameters, *interface) != kSuccess) {
      return nullptr;
    }
    LinkControl link;
    int mtu = 0;
    if (link.error() != 0 || link.mtu(bridge, &mtu) != 0 ||
        joinBridge(link, bridge, interface->name, mtu) != 0) {
      return nullptr;
    }
    // The device counts from its creation: the earlier run carries its own drops without the
    // device's, so frames dropped while no daemon read are counted too.
    interface->droppedAtStart = 0;
    if (parameters.handOver) {
      // Root's again, whatever the engine made of it meanwhile.
      if (::ioctl(interface->tap.get(), TUNSETOWNER, 0) != 0) return nullptr;
      handOverReported(*interface, mtu, reported);
    } else {
      readyReads(*interface, mtu, reported);
    }
    adopted_.insert(interface->name);
    return interface.release();
  }

  std::vector<std::string> removeLeftovers() override {
    std::vector<std::string> removed;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error)) {
      std::string name = entry.path().filename();
      if (adopted_.count(name) != 0 || !isDeviceOfOurNaming(name)) continue;
      int e = name.starts_with("tvkm") ? (Macvtap::remove(name), 0) : removeInterface(name);
      if (e == 0) removed.push_back(name);
    }
    for (std::string& what : shared_.removeLeftovers()) removed.push_back(std::move(what));
    // Its chains would wait for macvtap devices of the same names.
    if (sourceGuards_->removeLeftTable()) {
      removed.push_back(std::string("the source guards ") + kSourceGuardTable);
    }
    return removed;
  }

  void dropKept(os::UniqueFd kept) override {
    std::string device = Macvtap::deviceOfQueue(kept.get());
    kept.reset();
    if (!device.empty()) Macvtap::remove(device);
  }

  Status stopInterface(Interface* handle, os::SerialQueue queue,
                       StopCompletion completion) override {
    auto* interface = static_cast<TapInterface*>(handle);
    if (interface == nullptr) return kInvalidArgument;
    // On the queue, after any event already queued there: the source closes its duplicate of
    // the TAP descriptor, then the last descriptor goes and with it the TAP device.
    queue.async([interface, completion = std::move(completion)] {
      {
        std::lock_guard lock(interface->mutex);
        interface->events.reset();
      }
      interface->watch.reset();  // the removal below is the daemon's own
      // The engine's descriptor would keep a TAP device in being (and a persistent one past
      // every descriptor): it is removed while this layer still holds it, so that nobody can
      // attach to it by name in between.
      if (interface->handedOver && !interface->macvtap) removeHeldTap(*interface);
      delete interface;
      if (completion) completion(kSuccess);
    });
    return kSuccess;
  }

 private:
  Status open(const StartParameters& parameters, TapInterface& interface,
              InterfaceParameters* reported) {
    LinkControl link;
    if (link.error() != 0) return statusOfErrno(link.error());
    std::string bridge;  // the Linux bridge the TAP device joins; none for a macvtap device
    int mtu = 0;
    if (parameters.mode == OperationMode::kShared) {
      if (Status status = shared_.prepare(); status != kSuccess) return status;
      bridge = sharedBridge_;
    } else if (!parameters.sharedInterfaceName ||
               *parameters.sharedInterfaceName == sharedBridge_) {
      return kInvalidArgument;
    } else if (isBridge(*parameters.sharedInterfaceName)) {
      bridge = *parameters.sharedInterfaceName;
    } else if (isPlainEthernet(*parameters.sharedInterfaceName)) {
      const std::string& nic = *parameters.sharedInterfaceName;
      if (int e = link.mtu(nic, &mtu)) return statusOfErrno(e);
      interface.macvtap = std::make_unique<Macvtap>();
      if (int e = interface.macvtap->open(nic, parameters.mac.value_or(""))) {
        return statusOfErrno(e);
      }
      interface.tap = interface.macvtap->takeQueue();
      interface.name = interface.macvtap->name();
      interface.dropStatistic = "rx_dropped";
      if (parameters.handOver) {
        ifreq request{};
        request.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
        if (::ioctl(interface.tap.get(), TUNSETIFF, &request) != 0) return statusOfErrno(errno);
        if (Status status = guardSource(parameters, interface); status != kSuccess) return status;
      }
    } else {
      return kInvalidArgument;
    }

    if (!bridge.empty()) {
      if (int e = link.mtu(bridge, &mtu)) return statusOfErrno(e);
      interface.tap.reset(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
      if (!interface.tap.valid()) return statusOfErrno(errno);
      ifreq request = requestFor("tvk%d");  // the kernel picks the first free number
      request.ifr_flags = IFF_TAP | IFF_NO_PI | (parameters.handOver ? IFF_VNET_HDR : 0);
      if (::ioctl(interface.tap.get(), TUNSETIFF, &request) != 0) return statusOfErrno(errno);
      interface.name = request.ifr_name;
      // Root's, so that no user may attach to it by name (the engine gets its descriptor).
      if (parameters.handOver && ::ioctl(interface.tap.get(), TUNSETOWNER, 0) != 0) {
        return statusOfErrno(errno);
      }
      // A port of the bridge needs no IPv6 of its own: the guest's traffic is the guest's.
      if (int e = disableIpv6(interface.name)) return statusOfErrno(e);
      // Guarded before it joins: the bridge never sees a frame the guard would refuse.
      if (parameters.mode == OperationMode::kShared) {
        if (Status status = guard(parameters, interface); status != kSuccess) return status;
      }
      if (int e = joinBridge(link, bridge, interface.name, mtu)) return statusOfErrno(e);
    }

    interface.droppedAtStart = queueDrops(interface.name, interface.dropStatistic).value_or(0);
    if (parameters.handOver) {
      handOverReported(interface, mtu, reported);
    } else {
      readyReads(interface, mtu, reported);
    }
    return kSuccess;
  }

  // A macvtap device an earlier run made for a bridged session on a plain NIC: it goes on when
  // it sits on the session's NIC, else it is removed.
  Interface* adoptMacvtap(os::UniqueFd kept, const std::string& device,
                          const StartParameters& parameters, InterfaceParameters* reported) {
    auto interface = std::make_unique<TapInterface>();
    interface->macvtap = std::make_unique<Macvtap>();
    LinkControl link;
    int mtu = 0;
    if (parameters.mode != OperationMode::kBridged || !parameters.sharedInterfaceName ||
        !isPlainEthernet(*parameters.sharedInterfaceName) || link.error() != 0 ||
        link.mtu(*parameters.sharedInterfaceName, &mtu) != 0 ||
        interface->macvtap->takeOver(std::move(kept), *parameters.sharedInterfaceName,
                                     parameters.mac.value_or("")) != 0) {
      Macvtap::remove(device);
      return nullptr;
    }
    interface->tap = interface->macvtap->takeQueue();
    interface->name = interface->macvtap->name();
    interface->dropStatistic = "rx_dropped";
    ::fcntl(interface->tap.get(), F_SETFL, O_RDWR | O_NONBLOCK);
    // As for a TAP device: the device's count began with it, and the earlier run's own drops are
    // carried without it.
    interface->droppedAtStart = 0;
    if (parameters.handOver) {
      if (guardSource(parameters, *interface) != kSuccess) {
        Macvtap::remove(interface->name);
        return nullptr;
      }
      handOverReported(*interface, mtu, reported);
    } else {
      readyReads(*interface, mtu, reported);
    }
    adopted_.insert(interface->name);
    return interface.release();
  }

  // A TAP device ("tvkN") or macvtap device ("tvkmN") named as this daemon names them.
  static bool isDeviceOfOurNaming(const std::string& name) {
    if (!name.starts_with("tvk")) return false;
    bool macvtap = name.starts_with("tvkm");
    std::string number = name.substr(macvtap ? 4 : 3);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    std::error_code error;
    return std::filesystem::exists("/sys/class/net/" + name + (macvtap ? "/macvtap" : "/tun_flags"),
                                   error);
  }

  // A macvtap device handed to its engine sends only its session's MAC: nothing of the daemon's
  // sees its frames, and the NIC's LAN would take another source for another station.
  Status guardSource(const StartParameters& parameters, TapInterface& interface) {
    if (!parameters.mac) return kSuccess;
    std::string error = sourceGuards_->addSourceGuard(interface.name, *parameters.mac);
    if (!error.empty()) {
      logLine("vmnet: no source guard for %@ (%@), so no start: %@", interface.name,
              *parameters.mac, error);
      return kFailure;
    }
    interface.sourceGuard = std::make_unique<SourceGuard>(sourceGuards_, interface.name);
    return kSuccess;
  }

  // A shared session's TAP device passes only what its guest may send: the address reserved for
  // its MAC, and the port filter for both. A start without a MAC has no guard.
  Status guard(const StartParameters& parameters, TapInterface& interface) {
    if (!parameters.mac) return kSuccess;
    const std::string& mac = *parameters.mac;
    std::string why;
    std::optional<uint32_t> address = shared_.reservations()->reserve(mac, &why);
    if (!address) {
      logLine("vmnet shared network: no address for %@: %@", mac, why);
      return kFailure;
    }
    auto guard =
        std::make_unique<GuardedPort>(shared_.reservations(), filter_, interface.name, mac);
    const SharedSubnet& subnet = shared_.subnet();
    std::string error =
        filter_->add(interface.name, {mac, *address, subnet.hostAddress(), subnet.broadcast()});
    if (!error.empty()) {
      logLine("vmnet shared network: no port filter for %@ (%@), so no start: %@", interface.name,
              mac, error);
      return kFailure;
    }
    guard->filtered = true;
    interface.guard = std::move(guard);
    return kSuccess;
  }

  // The TAP device on the bridge at its MTU, and up; a device that is its port already (taken
  // over from an earlier run) stays one. 0 or the errno.
  static int joinBridge(LinkControl& link, const std::string& bridge, const std::string& tap,
                        int mtu) {
    if (int e = link.setMtu(tap, mtu)) return e;
    std::error_code error;
    auto master = std::filesystem::read_symlink("/sys/class/net/" + tap + "/brport/bridge", error);
    if (error || master.filename() != bridge) {
      if (int e = link.addPort(bridge, tap)) return e;
    }
    return link.bringUp(tap);
  }

  // Removes a TAP device this layer holds, by the name it has now (someone may have renamed it).
  static void removeHeldTap(TapInterface& interface) {
    ifreq request{};
    if (::ioctl(interface.tap.get(), TUNGETIFF, &request) != 0) return;  // removed already
    removeInterface(request.ifr_name);
  }

  // An interface whose engine reads and writes the device itself: no ring of ours.
  static void handOverReported(TapInterface& interface, int mtu, InterfaceParameters* reported) {
    interface.handedOver = true;
    interface.maxPacket = static_cast<uint64_t>(mtu) + kEthernetHeader;
    reported->maxPacketSize = interface.maxPacket;
    reported->mtu = static_cast<uint64_t>(mtu);
  }

  void readyReads(TapInterface& interface, int mtu, InterfaceParameters* reported) {
    if (io_ == TapIo::kRing) interface.ring = TapRing::make();  // none: plain reads
    interface.maxPacket = static_cast<uint64_t>(mtu) + kEthernetHeader;
    reported->maxPacketSize = interface.maxPacket;
    reported->mtu = static_cast<uint64_t>(mtu);
  }

  std::string sharedBridge_;
  TapIo io_;
  std::shared_ptr<PortFilter> filter_;
  std::shared_ptr<PortFilter> sourceGuards_;
  SharedNetwork shared_;
  // The devices of the interfaces taken over from an earlier run (service queue).
  std::set<std::string> adopted_;
};

}  // namespace

std::unique_ptr<Vmnet> makeTapVmnet(std::string sharedBridge, TapIo io,
                                    SharedNetworkOptions network) {
  return std::make_unique<TapVmnet>(std::move(sharedBridge), io, std::move(network));
}

TapIo tapIoOf(Interface* handle) {
  auto* interface = static_cast<TapInterface*>(handle);
  return interface != nullptr && interface->ring ? TapIo::kRing : TapIo::kPlain;
}

int tapDescriptorOf(Interface* handle) {
  auto* interface = static_cast<TapInterface*>(handle);
  return interface != nullptr ? interface->tap.get() : -1;
}

}  // namespace tavik::vmnet::platform
