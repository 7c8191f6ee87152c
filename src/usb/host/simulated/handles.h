#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "os/serial_queue.h"
#include "usb/host/simulated/device_model.h"
#include "usb/host/usb_host.h"

// What the simulated host hands out: matching notifications, capture and interface handles and
// their pipes. Each keeps the host's state alive and takes its lock for every call; messages and
// callbacks go out on the caller's queue, never under the lock.

namespace tavik::usb::host::sim {

// A matching notification: the devices that matched and have not been taken yet, and whether a
// new match calls back (once the list has been drained).
class SimulatedNotification : public ArrivalNotification {
 public:
  SimulatedNotification(std::shared_ptr<HostState> state, Json matching, os::SerialQueue queue,
                        ArrivalCallback callback)
      : state_(std::move(state)),
        matching(std::move(matching)),
        queue(std::move(queue)),
        callback(std::move(callback)) {}

  ObjectRef next() override;

  std::shared_ptr<HostState> state_;
  // Under the state's lock.
  Json matching;
  os::SerialQueue queue;
  ArrivalCallback callback;  // only called on the queue, never changed after construction
  std::deque<NodePtr> pending;
  bool armed = false;
};

// What capture and interface handles share: the node they were opened on, the queue and interest
// handler for messages, and an id unique in the process.
class SimulatedHandle {
 public:
  SimulatedHandle(std::shared_ptr<HostState> state, NodePtr node, os::SerialQueue queue,
                  InterestHandler handler);
  virtual ~SimulatedHandle() = default;

  // Queues the message for the handle's interest handler, unless the handle is destroyed by then.
  void post(const std::shared_ptr<SimulatedHandle>& self, uint32_t message);
  virtual HostObject& object() = 0;
  const NodePtr& node() const { return node_; }

 protected:
  std::shared_ptr<HostState> state_;
  NodePtr node_;
  os::SerialQueue queue_;
  InterestHandler handler_;  // under the state's lock; cleared by destroy
  bool destroyed_ = false;   // under the state's lock
  uint64_t id_;
};

// The daemon's capture of a device, while it is open.
class SimulatedCaptureHandle final : public CaptureHandle, public SimulatedHandle {
 public:
  using SimulatedHandle::SimulatedHandle;
  ~SimulatedCaptureHandle() override { destroy(DestroyOption::kNone); }
  uint64_t id() const override { return id_; }
  HostObject& object() override { return *this; }

  void destroy(DestroyOption option) override;
  bool grantAccess(uint32_t uid, std::string* error) override;
};

// An interface opened by the daemon, with the user client that the open made.
class SimulatedInterfaceHandle final : public InterfaceHandle, public SimulatedHandle {
 public:
  SimulatedInterfaceHandle(std::shared_ptr<HostState> state, NodePtr node, os::SerialQueue queue,
                           InterestHandler handler, NodePtr client)
      : SimulatedHandle(std::move(state), std::move(node), std::move(queue), std::move(handler)),
        client_(std::move(client)) {}
  ~SimulatedInterfaceHandle() override { destroy(DestroyOption::kNone); }
  uint64_t id() const override { return id_; }
  HostObject& object() override { return *this; }

  void destroy(DestroyOption option) override;
  std::optional<std::vector<uint8_t>> interfaceDescriptor() override;
  std::optional<std::vector<uint8_t>> configurationDescriptor() override;
  Transfer sendDeviceRequest(const DeviceRequest& request, std::span<uint8_t> data,
                             std::chrono::nanoseconds timeout) override;
  std::shared_ptr<Pipe> copyPipe(uint8_t address, std::string* error) override;

 private:
  NodePtr client_;
};

}  // namespace tavik::usb::host::sim
