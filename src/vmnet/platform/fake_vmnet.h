#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vmnet/platform/host_interfaces.h"
#include "vmnet/platform/vmnet.h"

namespace tavik::vmnet::platform {

// An in-process vmnet for tests: records every call and scripts every result. Thread-safe.
class FakeVmnet : public Vmnet {
 public:
  using Frame = std::vector<uint8_t>;

  enum class Completion { kAtOnce, kNever, kAfterDelay };
  struct StartScript {
    bool returnsInterface = true;
    Status status = kSuccess;
    Completion completion = Completion::kAtOnce;
    std::chrono::milliseconds delay{0};  // for kAfterDelay
    // What a successful completion reports; none: success without parameters.
    std::optional<InterfaceParameters> parameters = InterfaceParameters{1514, 1500};
  };

  // One started interface, kept (never freed) so that a test can look at it after its stop.
  struct FakeInterface : Interface {
    int number = 0;  // 1 for the first start, and so on
    StartParameters parameters;
    std::deque<Frame> inbox;     // waiting to be read
    size_t queueLimit = 0;       // the most it holds (0: no limit), as a device's queue
    uint64_t dropped = 0;        // delivered to a full inbox
    uint64_t refused = 0;        // as a guard would have refused them (setRefused)
    std::vector<Frame> written;  // taken by write
    std::optional<os::SerialQueue> queue;
    EventHandler handler;
    bool stopped = false;
    size_t floodSize = 0;    // while not 0, every read finds a full batch (see flood())
    uint32_t floodNext = 0;  // the number of the next flood frame
    int reads = 0;
    int writes = 0;
    // A hand-over interface's device watch, as watchDevice was given it.
    std::function<void(const std::string&)> deviceChanged;
    std::optional<os::SerialQueue> watchQueue;
    DeviceCounts counts;  // what deviceCounts reports
  };

  // What a hand-over start gets: whether the interface has a descriptor to hand over (a pipe's
  // read end, whose write end the fake keeps) and whether its device can be watched.
  struct HandOverScript {
    bool descriptor = true;
    bool watchable = true;
  };
  void scriptHandOver(HandOverScript script);
  // Tells the interface's session, on its queue, that its device changed.
  void changeDevice(Interface* interface, const std::string& what);
  void setCounts(Interface* interface, DeviceCounts counts);

  // Scripts; read under the fake's lock at each call.
  void scriptStart(StartScript script);
  void scriptStop(Status status, bool completes = true);
  void scriptSharedList(std::optional<std::vector<std::string>> names);
  // The next packets written get these statuses in turn; one whose status is not kSuccess is
  // not taken, and the write returns its status.
  void scriptWrites(std::deque<Status> statuses);
  // Whether written frames are kept for written(); benchmarks only count them.
  void keepWritten(bool keep);
  uint64_t writesTaken() const;

  // From now on the interface's inbox holds at most `frames` frames; a frame delivered to a full
  // inbox is dropped and counted, as a TAP device drops frames when its queue is full.
  void limitQueue(Interface* interface, size_t frames);
  // What refusedFrames reports for the interface from now on.
  void setRefused(Interface* interface, uint64_t frames);

  // Puts frames in the interface's inbox, then delivers one packets-available event when a
  // handler is attached.
  void deliver(Interface* interface, std::vector<Frame> frames);

  // From now on every read finds as many frames as it asks for, of `size` bytes each, numbered
  // 0, 1, 2 and on in their first four bytes (big-endian): an interface that always has a full
  // batch. Delivers one packets-available event; size 0 ends the flood. Returns the frames
  // read so far.
  uint32_t flood(Interface* interface, size_t size);
  // Frames waiting in the interface's inbox.
  size_t waiting(Interface* interface) const;

  // What was asked, in order: "start", "events 1", "events 0", "read", "write", "stop".
  std::vector<std::string> calls() const;
  FakeInterface* interface(int number) const;  // null when there is none
  int started() const;
  std::vector<Frame> written(Interface* interface) const;
  int reads(Interface* interface) const;
  int writes(Interface* interface) const;
  bool attached(Interface* interface) const;

  std::optional<std::vector<std::string>> sharedInterfaceList() override;
  Interface* startInterface(const StartParameters& parameters, os::SerialQueue queue,
                            StartCompletion completion) override;
  Status setEventCallback(Interface* interface, uint32_t eventMask,
                          std::optional<os::SerialQueue> queue, EventHandler handler) override;
  Status read(Interface* interface, PacketDescriptor* packets, int* count) override;
  Status write(Interface* interface, PacketDescriptor* packets, int* count) override;
  Status stopInterface(Interface* interface, os::SerialQueue queue,
                       StopCompletion completion) override;
  uint64_t droppedFrames(Interface* interface, CountAge age) override;
  uint64_t refusedFrames(Interface* interface, CountAge age) override;
  os::UniqueFd handedDescriptor(Interface* interface) override;
  std::string deviceName(Interface* interface) override;
  std::optional<DeviceCounts> deviceCounts(Interface* interface) override;
  Status watchDevice(Interface* interface, os::SerialQueue queue,
                     std::function<void(const std::string&)> changed) override;

 private:
  void record(std::string call);

  mutable std::mutex mutex_;
  StartScript start_;
  Status stopStatus_ = kSuccess;
  bool stopCompletes_ = true;
  std::optional<std::vector<std::string>> sharedList_ = std::vector<std::string>{};
  std::deque<Status> writes_;
  bool keepWritten_ = true;
  uint64_t taken_ = 0;
  std::vector<std::string> calls_;
  HandOverScript handOver_;
  std::vector<os::UniqueFd> handedWriteEnds_;
  std::vector<std::unique_ptr<FakeInterface>> interfaces_;
};

// Host interfaces for tests: the list and the link addresses are set by the test.
class FakeHostInterfaces : public HostInterfaces {
 public:
  void set(std::optional<std::vector<HostInterfaceInfo>> list);
  void setLinkAddress(const std::string& name, std::optional<LinkAddress> address);
  int linkAddressLookups() const;
  // Names that admitsBridging refuses; every other name is admitted.
  void refuseBridging(std::vector<std::string> names);

  std::optional<std::vector<HostInterfaceInfo>> all() override;
  std::optional<LinkAddress> linkAddress(const std::string& name) override;
  bool admitsBridging(const std::string& name) override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<HostInterfaceInfo>> list_ = std::vector<HostInterfaceInfo>{};
  std::vector<std::pair<std::string, LinkAddress>> addresses_;
  std::vector<std::string> refused_;
  int lookups_ = 0;
};

}  // namespace tavik::vmnet::platform
