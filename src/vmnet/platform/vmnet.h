#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/serial_queue.h"
#include "os/unique_fd.h"

namespace tavik::vmnet::platform {

// vmnet status codes.
using Status = int32_t;
inline constexpr Status kSuccess = 1000;
inline constexpr Status kFailure = 1001;
inline constexpr Status kMemFailure = 1002;
inline constexpr Status kInvalidArgument = 1003;
inline constexpr Status kSetupIncomplete = 1004;
inline constexpr Status kInvalidAccess = 1005;
inline constexpr Status kPacketTooBig = 1006;
inline constexpr Status kBufferExhausted = 1007;
inline constexpr Status kTooManyPackets = 1008;
inline constexpr Status kSharingServiceBusy = 1009;
inline constexpr Status kNotAuthorized = 1010;

enum class OperationMode : uint64_t { kShared = 1001, kBridged = 1002 };

// Event mask bits of setEventCallback.
inline constexpr uint32_t kPacketsAvailable = 1;

// The parameters of a start.
struct StartParameters {
  OperationMode mode = OperationMode::kShared;
  std::optional<std::string> sharedInterfaceName;  // the bridge of a bridged start
  bool allocateMacAddress = false;
  std::array<uint8_t, 16> interfaceId{};
  // The MAC the guest sends with ("52:54:00:12:34:56"), as the start request named it. Where the
  // layer guards its ports (the shared network on Linux), the interface passes only that MAC's
  // frames and the addresses given to it; none: an interface without a guard (tests of the layer
  // itself, and the benchmark that measures the guard's cost).
  std::optional<std::string> mac;
  // The device is handed to the engine (handedDescriptor): its queue carries the virtio-net
  // header, the engine may turn on the offloads, and the stop removes the device even while the
  // engine still holds it.
  bool handOver = false;
};

// A device's own counts of its frames since it was made, as a hand-over session reports them.
struct DeviceCounts {
  uint64_t toGuest = 0;
  uint64_t fromGuest = 0;
  uint64_t toGuestDropped = 0;
};

// What a successful start reports; a key the interface does not report reads as 0.
struct InterfaceParameters {
  uint64_t maxPacketSize = 0;
  uint64_t mtu = 0;
};

// One packet of a read or write: one buffer. A read sets `size` to the frame's length.
struct PacketDescriptor {
  size_t size = 0;
  uint8_t* buffer = nullptr;
  size_t bufferLength = 0;
  uint32_t bufferCount = 1;
  uint32_t flags = 0;
};

// A started interface. The vmnet layer owns it from startInterface until its stop has completed;
// callers only name it and must not use it once they have asked for its stop.
class Interface {
 public:
  virtual ~Interface() = default;
};

// How old a count may be: kRecent lets the layer answer from a count it read a moment ago (a
// fraction of a second), for reports that come often; kNow reads it anew.
enum class CountAge { kRecent, kNow };

using StartCompletion = std::function<void(Status, std::optional<InterfaceParameters>)>;
using EventHandler = std::function<void(uint32_t eventMask)>;
using StopCompletion = std::function<void(Status)>;

// The host's virtual networking: the operations the vmnet sessions use, nothing more.
// Thread-safety: every call may come from any thread; read and write of one interface may run at
// once from two threads. Completions and event handlers run on the queue given with them.
class Vmnet {
 public:
  virtual ~Vmnet() = default;

  // The names of the host interfaces a bridged start may name; none when they cannot be listed.
  virtual std::optional<std::vector<std::string>> sharedInterfaceList() = 0;

  // Starts an interface. Returns it, or null when none could be made; with an interface, the
  // completion runs once on the queue with the status and, on success, the parameters.
  virtual Interface* startInterface(const StartParameters& parameters, os::SerialQueue queue,
                                    StartCompletion completion) = 0;

  // With kPacketsAvailable, the handler runs on the queue when packets wait; mask 0 (with no
  // queue and no handler) detaches it and drops the handler. After an event the next may wait
  // until a read has found the interface empty: a reader that stops while packets wait must
  // read again by itself. A failure status means no handler is attached.
  virtual Status setEventCallback(Interface* interface, uint32_t eventMask,
                                  std::optional<os::SerialQueue> queue, EventHandler handler) = 0;

  // Reads up to *count packets (at most 64) into the descriptors; *count becomes the number read
  // and each read descriptor's size its frame's length. The descriptors of the packets read come
  // first, in the packets' order; a read may move descriptors (buffers and all) to keep it so.
  virtual Status read(Interface* interface, PacketDescriptor* packets, int* count) = 0;

  // Writes *count packets (at most 64), each on its own: *count becomes the number taken, and
  // a packet not taken is not tried again. kSuccess when every one was taken, else the reason
  // one was not.
  virtual Status write(Interface* interface, PacketDescriptor* packets, int* count) = 0;

  // The frames the interface itself dropped on their way to the reader since it started: those
  // that found its queue full while the reader held back. 0 for an interface that keeps no count.
  virtual uint64_t droppedFrames(Interface* /*interface*/, CountAge /*age*/) { return 0; }

  // The frames from the guest that the interface refused on their way to the network since it
  // started: those its port's guard dropped (another MAC's source, an address not the guest's).
  // 0 for an interface without a guard.
  virtual uint64_t refusedFrames(Interface* /*interface*/, CountAge /*age*/) { return 0; }

  // Stops the interface. With kSuccess the completion runs once on the queue when it has stopped;
  // any other status means no completion.
  virtual Status stopInterface(Interface* interface, os::SerialQueue queue,
                               StopCompletion completion) = 0;

  // For an interface started with handOver: a second descriptor of its device's queue, for the
  // engine (the layer keeps its own); invalid when there is none.
  virtual os::UniqueFd handedDescriptor(Interface* /*interface*/) { return {}; }
  // The name of the interface's device ("tvk3"); empty when it has none.
  virtual std::string deviceName(Interface* /*interface*/) { return {}; }
  // The device's own counts; none when they cannot be read.
  virtual std::optional<DeviceCounts> deviceCounts(Interface* /*interface*/) {
    return std::nullopt;
  }

  // For an interface started with handOver: tells, once, on the queue, of a change of its device
  // that the engine could make with its descriptor and the daemon never makes after the start
  // (its address, name, bridge or up flag, or its removal), with a text saying what changed
  // ("its device's address was changed", ...). The watch ends with the interface's stop. kSuccess,
  // or why the device cannot be watched.
  virtual Status watchDevice(Interface* /*interface*/, os::SerialQueue /*queue*/,
                             std::function<void(const std::string& what)> /*changed*/) {
    return kFailure;
  }

  // Carried across a restart of the daemon: the descriptor that keeps a started interface in
  // being, for the next run to take it over; -1 when this layer has none.
  virtual int keptDescriptor(Interface* /*interface*/) { return -1; }

  // Takes over an interface that an earlier run started with these parameters, from the
  // descriptor it kept: running at once, reporting as its start did. Null when the descriptor no
  // longer names such an interface (it was removed meanwhile) or this layer cannot take it.
  virtual Interface* adoptInterface(os::UniqueFd /*kept*/, const StartParameters& /*parameters*/,
                                    InterfaceParameters* /*reported*/) {
    return nullptr;
  }

  // A kept descriptor that nothing takes back: what it kept in being goes with it, also where
  // that outlives the descriptor (a macvtap device).
  virtual void dropKept(os::UniqueFd /*kept*/) {}

  // At start, once the interfaces an earlier run kept are taken back or dropped: removes what a
  // run that was killed left of this layer's own (devices of its naming that no interface of
  // this run holds, and the shared network when no shared interface was taken back). What it
  // removed, for a log line; empty when it found nothing.
  virtual std::vector<std::string> removeLeftovers() { return {}; }
};

}  // namespace tavik::vmnet::platform
