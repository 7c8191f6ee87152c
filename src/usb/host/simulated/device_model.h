#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "usb/host/clock.h"
#include "usb/host/descriptors.h"
#include "usb/host/simulated_host.h"
#include "usb/host/usb_host.h"

// The simulated host's registry: the nodes (devices, interfaces, drivers, user clients), the
// scripted state of each device and interface, and the state the whole host shares. Everything
// here is read and changed under HostState::mutex.

namespace tavik::usb::host::sim {

using Seconds = std::chrono::duration<double>;
using TimePoint = Clock::TimePoint;

inline std::chrono::nanoseconds toDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(seconds));
}

enum class ResponderMode { kNone, kAnswer, kShort, kSilentUntilDrained, kSilentFor, kSilent };

struct Endpoint {
  uint8_t address = 0;
  uint8_t type = kEndpointTypeBulk;
  int64_t data = 0;  // bytes left to read; -1 without end
  bool pipe = true;
  // Counters.
  int reads = 0;
  int64_t bytesRead = 0;
  int clearStalls = 0;
};

struct Responder {
  ResponderMode mode = ResponderMode::kNone;
  uint16_t status = 0x2001;
  double silentSeconds = 0;
  std::optional<TimePoint> firstRequest;
};

struct Node;
using NodePtr = std::shared_ptr<Node>;

struct InterfaceState {
  uint8_t number = 0;
  uint8_t interfaceClass = 0xFF, subclass = 0, protocol = 0;
  bool descriptor = true;
  std::optional<std::string> openError;
  std::vector<NodePtr> drivers;
  std::vector<Endpoint> endpoints;
  Responder responder;
  bool drained = false;                // a bulk IN read found nothing left
  std::vector<uint64_t> handles;       // ids of open interface handles
  std::vector<NodePtr> handleClients;  // the user clients of those handles
  int deviceRequests = 0;
  std::weak_ptr<Node> device;
};

// One scripted open result: nothing for success, else the failure's description.
using OpenScript = std::optional<std::string>;
// Seconds until the drivers leave after an open; nothing for never.
using DetachScript = std::optional<double>;

struct DeviceState {
  std::string name;
  uint32_t location = 0;
  TimePoint busyUntil{};
  std::vector<OpenScript> openResults{OpenScript()};
  std::vector<DetachScript> detachDelays{DetachScript(0.0)};
  bool registered = true;
  std::vector<NodePtr> interfaces;
  std::vector<NodePtr> userClients;  // of other processes
  // The daemon's capture, while a capture handle is open.
  uint64_t captureHandle = 0;
  NodePtr ownClient;
  std::optional<uint32_t> accessFor;  // the user the capture lets open the device
  std::optional<TimePoint> detachAt;  // when the drivers leave; nothing for never
  // Counters.
  int opens = 0;
  int destroys = 0;
  int lastDestroyOption = -1;
};

struct Node {
  enum class Kind { kDevice, kInterface, kDriver, kUserClient };
  Kind kind = Kind::kDevice;
  uint64_t registryId = 0;
  std::string className;
  Json properties = Json::object();
  bool terminated = false;
  std::unique_ptr<DeviceState> device;
  std::unique_ptr<InterfaceState> interface;
};

std::string creatorText(int32_t pid, const std::string& name);
// Whether a user client was made by the process.
bool madeBy(Node& client, int32_t pid);

// The node a reference names; nothing for a reference that is not this host's.
NodePtr nodeOf(const ObjectRef& object);

std::vector<uint8_t> interfaceDescriptorBytes(const InterfaceState& i);

class SimulatedNotification;
class SimulatedHandle;

// What the whole host shares: the attached devices, the notifications and handles it tracks, the
// scripted results of the host-wide calls, and the count of references callers hold.
struct HostState {
  explicit HostState(Clock& c) : clock(c) {}
  Clock& clock;
  mutable std::mutex mutex;
  std::vector<NodePtr> devices;  // attached, in attach order
  std::vector<std::weak_ptr<SimulatedNotification>> notifications;
  std::vector<std::weak_ptr<SimulatedHandle>> handles;
  uint64_t nextRegistryId = 0x100000500;
  uint32_t nextLocation = 0x01100000;
  ReturnCode enumerationResult = kReturnSuccess;
  ReturnCode notificationResult = kReturnSuccess;
  std::shared_ptr<std::atomic<long>> references = std::make_shared<std::atomic<long>>(0);

  NodePtr makeNode(Node::Kind kind, std::string className) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->registryId = nextRegistryId++;
    node->className = std::move(className);
    node->properties["IORegistryEntryID"] = node->registryId;
    return node;
  }
  NodePtr makeClient(int32_t pid, const std::string& name) {
    auto node = makeNode(Node::Kind::kUserClient, "IOUserClient");
    node->properties["IOUserClientCreator"] = creatorText(pid, name);
    return node;
  }
  NodePtr findDevice(uint32_t location) const {
    for (const auto& d : devices) {
      if (d->device->location == location) return d;
    }
    return nullptr;
  }
  ObjectRef refTo(NodePtr node);
  // Notifications and handles are kept by weak reference. Those that have gone are dropped as
  // new ones come, so that the lists, and the memory the weak references hold, stay as large as
  // what is alive.
  void keep(const std::shared_ptr<SimulatedNotification>& notification) {
    std::erase_if(notifications, [](const auto& w) { return w.expired(); });
    notifications.push_back(notification);
  }
  void keep(const std::shared_ptr<SimulatedHandle>& handle) {
    std::erase_if(handles, [](const auto& w) { return w.expired(); });
    handles.push_back(handle);
  }
  bool driversAttached(const DeviceState& device) const {
    if (device.captureHandle == 0) return true;
    return !device.detachAt || clock.now() < *device.detachAt;
  }
  std::vector<NodePtr> childrenOf(const Node& node) const;
  bool matches(const Json& matching, const Node& node) const;
  void offerToNotifications(const NodePtr& device);
  void terminate(const NodePtr& node, std::vector<std::shared_ptr<SimulatedHandle>>* handles);
  std::vector<uint8_t> configurationDescriptor(const Node& device) const;
};

}  // namespace tavik::usb::host::sim

namespace tavik::usb::host {

// The host's state under the name its public header gives it.
struct SimulatedUsbHost::State : sim::HostState {
  using HostState::HostState;
};

}  // namespace tavik::usb::host
