#include "usb/host/simulated_host.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "usb/host/descriptors.h"
#include "usb/host/matching.h"

namespace tavik::usb::host {

Clock& systemClock() {
  struct SystemClock : Clock {
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::nanoseconds duration) override {
      if (duration.count() > 0) std::this_thread::sleep_for(duration);
    }
  };
  static SystemClock clock;
  return clock;
}

namespace {

using Seconds = std::chrono::duration<double>;
using TimePoint = Clock::TimePoint;

std::chrono::nanoseconds toDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(seconds));
}

std::atomic<uint64_t> nextHandleId{1};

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

std::string creatorText(int32_t pid, const std::string& name) {
  return "pid " + std::to_string(pid) + ", " + name;
}

// Whether a user client was made by the process.
bool madeBy(Node& client, int32_t pid) {
  std::string prefix = "pid " + std::to_string(pid) + ",";
  return client.properties["IOUserClientCreator"].get<std::string>().starts_with(prefix);
}

}  // namespace

class SimulatedNotification;
class SimulatedHandle;

struct SimulatedUsbHost::State : std::enable_shared_from_this<State> {
  explicit State(Clock& c) : clock(c) {}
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

namespace {

struct Ref : RegistryObject {
  Ref(NodePtr n, std::shared_ptr<std::atomic<long>> c) : node(std::move(n)), counter(std::move(c)) {
    ++*counter;
  }
  ~Ref() override { --*counter; }
  NodePtr node;
  std::shared_ptr<std::atomic<long>> counter;
};

NodePtr nodeOf(const ObjectRef& object) {
  auto* ref = dynamic_cast<Ref*>(object.get());
  return ref ? ref->node : nullptr;
}

std::vector<uint8_t> interfaceDescriptorBytes(const InterfaceState& i) {
  return {9,
          kInterfaceDescriptorType,
          i.number,
          0,
          static_cast<uint8_t>(i.endpoints.size()),
          i.interfaceClass,
          i.subclass,
          i.protocol,
          0};
}

}  // namespace

ObjectRef SimulatedUsbHost::State::refTo(NodePtr node) {
  return std::make_shared<Ref>(std::move(node), references);
}

std::vector<NodePtr> SimulatedUsbHost::State::childrenOf(const Node& node) const {
  std::vector<NodePtr> children;
  if (node.terminated) return children;
  if (node.device) {
    for (const auto& i : node.device->interfaces) children.push_back(i);
    for (const auto& c : node.device->userClients) children.push_back(c);
    if (node.device->ownClient) children.push_back(node.device->ownClient);
  } else if (node.interface) {
    auto device = node.interface->device.lock();
    if (device && driversAttached(*device->device)) {
      for (const auto& d : node.interface->drivers) children.push_back(d);
    }
    for (const auto& c : node.interface->handleClients) children.push_back(c);
  }
  return children;
}

bool SimulatedUsbHost::State::matches(const Json& matching, const Node& node) const {
  if (node.terminated || !matching.is_object()) return false;
  for (const auto& [key, wanted] : matching.items()) {
    if (key == "IOProviderClass") {
      if (!wanted.is_string() || wanted.get<std::string>() != node.className) return false;
    } else if (key == "IORegistryEntryID") {
      if (wanted != node.registryId) return false;
      if (node.device && !node.device->registered) return false;
    } else if (!propertyMatches(node.properties, key, wanted)) {
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> SimulatedUsbHost::State::configurationDescriptor(const Node& device) const {
  std::vector<uint8_t> bytes = {
      9, 2, 0, 0, static_cast<uint8_t>(device.device->interfaces.size()), 1, 0, 0x80, 50};
  for (const auto& node : device.device->interfaces) {
    const auto& i = *node->interface;
    auto descriptor = interfaceDescriptorBytes(i);
    bytes.insert(bytes.end(), descriptor.begin(), descriptor.end());
    for (const auto& e : i.endpoints) {
      uint16_t packet = e.type == kEndpointTypeBulk ? 512 : 64;
      bytes.insert(bytes.end(),
                   {7, kEndpointDescriptorType, e.address, e.type,
                    static_cast<uint8_t>(packet & 0xFF), static_cast<uint8_t>(packet >> 8), 0});
    }
  }
  bytes[2] = static_cast<uint8_t>(bytes.size() & 0xFF);
  bytes[3] = static_cast<uint8_t>(bytes.size() >> 8);
  return bytes;
}

// ---- Notifications

class SimulatedNotification : public ArrivalNotification {
 public:
  SimulatedNotification(std::shared_ptr<SimulatedUsbHost::State> state, Json matching,
                        os::SerialQueue queue, ArrivalCallback callback)
      : state_(std::move(state)),
        matching(std::move(matching)),
        queue(std::move(queue)),
        callback(std::move(callback)) {}

  ObjectRef next() override {
    std::lock_guard lock(state_->mutex);
    if (pending.empty()) {
      armed = true;  // drained: the next match calls back
      return nullptr;
    }
    auto node = std::move(pending.front());
    pending.pop_front();
    return state_->refTo(std::move(node));
  }

  std::shared_ptr<SimulatedUsbHost::State> state_;
  // Under the state's lock.
  Json matching;
  os::SerialQueue queue;
  ArrivalCallback callback;  // only called on the queue, never changed after construction
  std::deque<NodePtr> pending;
  bool armed = false;
};

void SimulatedUsbHost::State::offerToNotifications(const NodePtr& device) {
  std::erase_if(notifications, [](const auto& w) { return w.expired(); });
  for (const auto& weak : notifications) {
    auto n = weak.lock();
    if (!n || !matches(n->matching, *device)) continue;
    n->pending.push_back(device);
    if (!n->armed) continue;
    n->armed = false;
    n->queue.async([weak] {
      // A notification removed meanwhile is not called back.
      if (auto live = weak.lock()) live->callback(*live);
    });
  }
}

// ---- Handles

class SimulatedHandle {
 public:
  SimulatedHandle(std::shared_ptr<SimulatedUsbHost::State> state, NodePtr node,
                  os::SerialQueue queue, InterestHandler handler)
      : state_(std::move(state)),
        node_(std::move(node)),
        queue_(std::move(queue)),
        handler_(std::move(handler)) {}
  virtual ~SimulatedHandle() = default;

  // Queues the message for the handle's interest handler, unless the handle is destroyed by then.
  void post(const std::shared_ptr<SimulatedHandle>& self, uint32_t message) {
    std::weak_ptr<SimulatedHandle> weak = self;
    queue_.async([weak, message] {
      auto handle = weak.lock();
      if (!handle) return;
      InterestHandler handler;
      {
        std::lock_guard lock(handle->state_->mutex);
        handler = handle->handler_;  // a copy: the handler may destroy the handle
      }
      if (handler) handler(handle->object(), message, 0);
    });
  }
  virtual HostObject& object() = 0;
  const NodePtr& node() const { return node_; }

 protected:
  std::shared_ptr<SimulatedUsbHost::State> state_;
  NodePtr node_;
  os::SerialQueue queue_;
  InterestHandler handler_;  // under the state's lock; cleared by destroy
  bool destroyed_ = false;   // under the state's lock
  uint64_t id_ = nextHandleId++;
};

namespace {

class SimulatedCaptureHandle final : public CaptureHandle, public SimulatedHandle {
 public:
  using SimulatedHandle::SimulatedHandle;
  ~SimulatedCaptureHandle() override { destroy(DestroyOption::kNone); }
  uint64_t id() const override { return id_; }
  HostObject& object() override { return *this; }

  void destroy(DestroyOption option) override {
    InterestHandler dropped;
    std::lock_guard lock(state_->mutex);
    if (destroyed_) return;
    destroyed_ = true;
    dropped = std::move(handler_);
    auto& device = *node_->device;
    device.destroys++;
    device.lastDestroyOption = static_cast<int>(option);
    if (device.captureHandle == id_) {
      // The device goes back to the system: the own client leaves, the drivers return.
      device.captureHandle = 0;
      device.ownClient = nullptr;
      device.detachAt.reset();
      device.accessFor.reset();
    }
  }

  bool grantAccess(uint32_t uid, std::string* error) override {
    std::lock_guard lock(state_->mutex);
    auto& device = *node_->device;
    if (destroyed_ || device.captureHandle != id_ || node_->terminated) {
      *error = "device is gone";
      return false;
    }
    device.accessFor = uid;
    return true;
  }
};

// A pipe names its endpoint by address: a change may replace the interface's endpoints while the
// pipe is held, and then it reaches the new endpoint of that address, or none.
class SimulatedPipe : public Pipe {
 public:
  SimulatedPipe(std::shared_ptr<SimulatedUsbHost::State> state, NodePtr interface, uint8_t address)
      : state_(std::move(state)), interface_(std::move(interface)), address_(address) {}

  Transfer transfer(std::span<uint8_t> data, std::chrono::nanoseconds timeout) override {
    {
      std::lock_guard lock(state_->mutex);
      if (interface_->terminated) return {false, 0, "device is gone"};
      auto& i = *interface_->interface;
      Endpoint* e = endpoint();
      if (!e) return {false, 0, "no such pipe"};
      e->reads++;
      if ((e->address & 0x80) == 0) return {true, data.size(), ""};
      if (e->data != 0) {
        size_t n = e->data < 0 ? data.size() : std::min<size_t>(data.size(), e->data);
        std::memset(data.data(), 0xA5, n);
        if (e->data > 0) e->data -= static_cast<int64_t>(n);
        if (e->data == 0) i.drained = true;
        e->bytesRead += static_cast<int64_t>(n);
        return {true, n, ""};
      }
      i.drained = true;
    }
    state_->clock.sleepFor(timeout);
    return {false, 0, "transfer timed out"};
  }

  bool clearStall(std::string* error) override {
    std::lock_guard lock(state_->mutex);
    Endpoint* e = endpoint();
    if (!e) {
      if (error) *error = "no such pipe";
      return false;
    }
    e->clearStalls++;
    return true;
  }

 private:
  // Under the state's lock.
  Endpoint* endpoint() {
    for (auto& e : interface_->interface->endpoints) {
      if (e.address == address_) return &e;
    }
    return nullptr;
  }

  std::shared_ptr<SimulatedUsbHost::State> state_;
  NodePtr interface_;
  uint8_t address_;
};

class SimulatedInterfaceHandle final : public InterfaceHandle, public SimulatedHandle {
 public:
  SimulatedInterfaceHandle(std::shared_ptr<SimulatedUsbHost::State> state, NodePtr node,
                           os::SerialQueue queue, InterestHandler handler, NodePtr client)
      : SimulatedHandle(std::move(state), std::move(node), std::move(queue), std::move(handler)),
        client_(std::move(client)) {}
  ~SimulatedInterfaceHandle() override { destroy(DestroyOption::kNone); }
  uint64_t id() const override { return id_; }
  HostObject& object() override { return *this; }

  void destroy(DestroyOption /*option*/) override {
    InterestHandler dropped;
    std::lock_guard lock(state_->mutex);
    if (destroyed_) return;
    destroyed_ = true;
    dropped = std::move(handler_);
    auto& i = *node_->interface;
    std::erase(i.handles, id_);
    std::erase(i.handleClients, client_);
  }

  std::optional<std::vector<uint8_t>> interfaceDescriptor() override {
    std::lock_guard lock(state_->mutex);
    if (!node_->interface->descriptor) return std::nullopt;
    return interfaceDescriptorBytes(*node_->interface);
  }

  std::optional<std::vector<uint8_t>> configurationDescriptor() override {
    std::lock_guard lock(state_->mutex);
    auto device = node_->interface->device.lock();
    if (!device) return std::nullopt;
    return state_->configurationDescriptor(*device);
  }

  Transfer sendDeviceRequest(const DeviceRequest& request, std::span<uint8_t> data,
                             std::chrono::nanoseconds timeout) override {
    uint16_t status = 0;
    size_t length = 4;
    {
      std::lock_guard lock(state_->mutex);
      auto& i = *node_->interface;
      i.deviceRequests++;
      if (node_->terminated) return {false, 0, "device is gone"};
      bool statusRequest =
          request.bmRequestType == 0xA1 && request.bRequest == 0x67 && request.wIndex == i.number;
      auto& r = i.responder;
      if (!statusRequest || r.mode == ResponderMode::kNone) return {false, 0, "pipe stalled"};
      auto now = state_->clock.now();
      if (!r.firstRequest) r.firstRequest = now;
      bool answers = false;
      switch (r.mode) {
        case ResponderMode::kAnswer:
          answers = true;
          break;
        case ResponderMode::kShort:
          answers = true;
          length = 2;
          break;
        case ResponderMode::kSilentUntilDrained:
          answers = i.drained;
          break;
        case ResponderMode::kSilentFor:
          answers = Seconds(now - *r.firstRequest).count() >= r.silentSeconds;
          break;
        default:
          break;
      }
      if (answers)
        status = r.status;
      else
        length = 0;
    }
    if (length == 0) {
      state_->clock.sleepFor(timeout);
      return {false, 0, "transaction timed out"};
    }
    uint8_t answer[4] = {4, 0, static_cast<uint8_t>(status & 0xFF),
                         static_cast<uint8_t>(status >> 8)};
    size_t n = std::min({length, data.size(), size_t{request.wLength}});
    std::memcpy(data.data(), answer, n);
    return {true, n, ""};
  }

  std::shared_ptr<Pipe> copyPipe(uint8_t address, std::string* error) override {
    std::lock_guard lock(state_->mutex);
    for (const auto& e : node_->interface->endpoints) {
      if (e.address != address) continue;
      if (!e.pipe || node_->terminated) break;
      return std::make_shared<SimulatedPipe>(state_, node_, address);
    }
    if (error) *error = "no such pipe";
    return nullptr;
  }

 private:
  NodePtr client_;
};

// ---- Device descriptions
//
// A description or a change is read whole into the values below before anything is changed, so
// that one that is refused leaves the host as it was.

// Seconds beyond this are taken as this: some thirty years, as good as never, and far from the
// end of the clock's count of nanoseconds.
constexpr double kLongestSeconds = 1e9;
// What the descriptors can count: bNumInterfaces and bNumEndpoints are single bytes.
constexpr size_t kMostInterfaces = 255;
constexpr size_t kMostEndpoints = 255;

constexpr const char* kOpenScriptError = "an open result is a description text or null";

bool isInteger(const Json& v, int64_t low, int64_t high) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  auto n = v.get<int64_t>();
  return n >= low && n <= high;
}

// A duration in seconds: a number, 0 or more, the longest ones taken as kLongestSeconds.
std::optional<double> secondsOf(const Json& v) {
  if (!v.is_number() || v.get<double>() < 0) return std::nullopt;
  return std::min(v.get<double>(), kLongestSeconds);
}

std::string quoted(const char* name) {
  return std::string("\"") + name + "\"";
}

// Reads the fields of one object into values (or optionals). An absent field leaves its value as
// it is; one of the wrong type or range sets the error, which names it. Only the first error is
// kept, and nothing is read after it.
class FieldReader {
 public:
  FieldReader(const Json& object, std::string* error) : object_(object), error_(error) {}

  bool ok() const { return error_->empty(); }
  bool fail(std::string text) {
    if (ok()) *error_ = std::move(text);
    return false;
  }
  // The field; null when it is absent or after an error.
  const Json* find(const char* name) const {
    if (!ok()) return nullptr;
    auto it = object_.find(name);
    return it == object_.end() ? nullptr : &*it;
  }
  // The field as `convert` makes it, or, when that gives nothing, the error: its name and `what`.
  template <typename Out, typename Convert>
  void read(const char* name, Convert convert, const std::string& what, Out* out) {
    const Json* v = find(name);
    if (!v) return;
    auto value = convert(*v);
    if (!value) {
      fail(quoted(name) + what);
      return;
    }
    *out = *value;
  }
  template <typename T>
  void integer(const char* name, int64_t low, int64_t high, T* out) {
    auto convert = [&](const Json& v) {
      return isInteger(v, low, high) ? std::optional<T>(static_cast<T>(v.get<int64_t>()))
                                     : std::nullopt;
    };
    read(name, convert,
         " is a whole number from " + std::to_string(low) + " to " + std::to_string(high), out);
  }
  template <typename Out>
  void text(const char* name, Out* out) {
    auto convert = [](const Json& v) {
      return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
    };
    read(name, convert, " is a text", out);
  }
  template <typename Out>
  void flag(const char* name, Out* out) {
    auto convert = [](const Json& v) {
      return v.is_boolean() ? std::optional<bool>(v.get<bool>()) : std::nullopt;
    };
    read(name, convert, " is true or false", out);
  }
  template <typename Out>
  void seconds(const char* name, Out* out) {
    read(name, secondsOf, " is a number of seconds, 0 or more", out);
  }

 private:
  const Json& object_;
  std::string* error_;
};

bool parseOpenScript(const Json& v, OpenScript* out) {
  if (v.is_null()) {
    out->reset();
    return true;
  }
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}

std::optional<std::vector<DetachScript>> parseDetach(const Json& v) {
  std::vector<DetachScript> delays;
  auto one = [&](const Json& x) {
    if (x == "never") {
      delays.push_back(std::nullopt);
      return true;
    }
    auto s = secondsOf(x);
    if (s) delays.push_back(*s);
    return s.has_value();
  };
  if (v.is_array() && !v.empty()) {
    for (const auto& x : v) {
      if (!one(x)) return std::nullopt;
    }
  } else if (!one(v)) {
    return std::nullopt;
  }
  return delays;
}

bool parseResponder(const Json& v, Responder* r, std::string* error) {
  *r = Responder();
  if (v.is_null()) return true;  // none
  if (!v.is_object()) return (*error = "\"responder\" is an object", false);
  static const std::pair<const char*, ResponderMode> modes[] = {
      {"answer", ResponderMode::kAnswer},
      {"short", ResponderMode::kShort},
      {"silentUntilDrained", ResponderMode::kSilentUntilDrained},
      {"silentFor", ResponderMode::kSilentFor},
      {"silent", ResponderMode::kSilent}};
  FieldReader f(v, error);
  std::string mode = "answer";
  f.text("mode", &mode);
  f.integer("status", 0, 0xFFFF, &r->status);
  f.seconds("silentSeconds", &r->silentSeconds);
  if (!f.ok()) return false;
  auto it = std::find_if(std::begin(modes), std::end(modes),
                         [&](const auto& m) { return mode == m.first; });
  if (it == std::end(modes)) return f.fail("unknown responder mode");
  r->mode = it->second;
  return true;
}

uint8_t endpointTypeOf(const Json& v) {
  static const std::pair<const char*, uint8_t> types[] = {
      {"control", 0}, {"isochronous", 1}, {"bulk", 2}, {"interrupt", 3}};
  for (const auto& [name, type] : types) {
    if (v == name) return type;
  }
  return 0xFF;
}

bool parseEndpoints(const Json& v, std::vector<Endpoint>* out, std::string* error) {
  if (!v.is_array()) return (*error = "\"endpoints\" is a list", false);
  if (v.size() > kMostEndpoints) return (*error = "an interface has at most 255 endpoints", false);
  for (const auto& e : v) {
    if (!e.is_object() || !e.contains("address") || !isInteger(e["address"], 0, 0xFF)) {
      return (*error = "an endpoint needs an \"address\" from 0 to 255", false);
    }
    FieldReader f(e, error);
    Endpoint endpoint;
    f.integer("address", 0, 0xFF, &endpoint.address);
    if (const Json* type = f.find("type")) {
      endpoint.type = endpointTypeOf(*type);
      if (endpoint.type == 0xFF) {
        return f.fail("an endpoint \"type\" is control, isochronous, bulk or interrupt");
      }
    }
    if (const Json* data = f.find("data")) {
      if (*data == "endless") {
        endpoint.data = -1;
      } else if (isInteger(*data, 0, INT64_MAX)) {
        endpoint.data = data->get<int64_t>();
      } else {
        return f.fail("endpoint \"data\" is a byte count or \"endless\"");
      }
    }
    f.flag("pipe", &endpoint.pipe);
    if (!f.ok()) return false;
    out->push_back(endpoint);
  }
  return true;
}

// The interface fields that a description sets and a change may set again; each one only when
// it is given.
struct InterfaceFields {
  std::optional<OpenScript> openError;
  std::optional<Responder> responder;
  std::optional<std::vector<Endpoint>> endpoints;
  std::optional<bool> descriptor;
};

bool parseInterfaceFields(const Json& v, InterfaceFields* out, std::string* error) {
  FieldReader f(v, error);
  if (const Json* e = f.find("openError")) {
    OpenScript script;
    if (!parseOpenScript(*e, &script)) return f.fail(kOpenScriptError);
    out->openError = script;
  }
  if (const Json* r = f.find("responder")) {
    Responder responder;
    if (!parseResponder(*r, &responder, error)) return false;
    out->responder = responder;
  }
  if (const Json* e = f.find("endpoints")) {
    std::vector<Endpoint> endpoints;
    if (!parseEndpoints(*e, &endpoints, error)) return false;
    out->endpoints = std::move(endpoints);
  }
  f.flag("descriptor", &out->descriptor);
  return f.ok();
}

void applyInterfaceFields(const InterfaceFields& f, InterfaceState* i) {
  if (f.openError) i->openError = *f.openError;
  if (f.responder) i->responder = *f.responder;
  if (f.endpoints) i->endpoints = *f.endpoints;
  if (f.descriptor) i->descriptor = *f.descriptor;
}

// The device fields that a description sets and a change may set again; each one only when it is
// given.
struct DeviceFields {
  std::optional<double> busySeconds;
  std::optional<std::vector<OpenScript>> openResults;  // "openResults", else "openError"
  std::optional<std::vector<DetachScript>> detachDelays;
  std::optional<bool> registered;
};

bool parseDeviceFields(const Json& v, DeviceFields* out, std::string* error) {
  FieldReader f(v, error);
  f.seconds("busySeconds", &out->busySeconds);
  if (const Json* e = f.find("openError")) {
    OpenScript script;
    if (!parseOpenScript(*e, &script)) return f.fail(kOpenScriptError);
    out->openResults = std::vector<OpenScript>{script};
  }
  if (const Json* list = f.find("openResults")) {
    if (!list->is_array() || list->empty()) return f.fail("\"openResults\" is a list");
    std::vector<OpenScript> results(list->size());
    for (size_t k = 0; k < results.size(); ++k) {
      if (!parseOpenScript((*list)[k], &results[k])) return f.fail(kOpenScriptError);
    }
    out->openResults = std::move(results);
  }
  if (const Json* d = f.find("detach")) {
    out->detachDelays = parseDetach(*d);
    if (!out->detachDelays) return f.fail("\"detach\" is seconds, \"never\", or a list of them");
  }
  f.flag("registered", &out->registered);
  return f.ok();
}

void applyDeviceFields(const DeviceFields& f, DeviceState* d, Clock& clock) {
  if (f.busySeconds) d->busyUntil = clock.now() + toDuration(*f.busySeconds);
  if (f.openResults) d->openResults = *f.openResults;
  if (f.detachDelays) d->detachDelays = *f.detachDelays;
  if (f.registered) d->registered = *f.registered;
}

struct InterfaceDescription {
  uint8_t number = 0;
  uint8_t interfaceClass = 0xFF, subclass = 0, protocol = 0;
  std::vector<std::string> drivers{"host-driver"};
  InterfaceFields fields;
};

struct UserClientDescription {
  int32_t pid = 0;
  std::string name = "client";
};

// A whole device description, checked.
struct DeviceDescription {
  uint16_t vendorId = 0, productId = 0;
  std::string name = "USB device";
  std::optional<std::string> serial;
  uint32_t location = 0;                 // 0: the next free one
  std::optional<Json> reportedLocation;  // given: a number, or null for none
  DeviceFields fields;
  std::vector<UserClientDescription> userClients;
  std::vector<InterfaceDescription> interfaces;
};

bool parseInterface(const Json& v, size_t index, InterfaceDescription* out, std::string* error) {
  if (!v.is_object()) return (*error = "an interface is described by an object", false);
  FieldReader f(v, error);
  out->number = static_cast<uint8_t>(index);
  f.integer("number", 0, 0xFF, &out->number);
  f.integer("class", 0, 0xFF, &out->interfaceClass);
  f.integer("subclass", 0, 0xFF, &out->subclass);
  f.integer("protocol", 0, 0xFF, &out->protocol);
  if (const Json* drivers = f.find("drivers")) {
    if (!drivers->is_array()) return f.fail("\"drivers\" is a list of names");
    out->drivers.clear();
    for (const auto& name : *drivers) {
      if (!name.is_string()) return f.fail("\"drivers\" is a list of names");
      out->drivers.push_back(name.get<std::string>());
    }
  }
  return f.ok() && parseInterfaceFields(v, &out->fields, error);
}

bool parseDescription(const Json& d, DeviceDescription* out, std::string* error) {
  if (!d.is_object()) return (*error = "a device is described by an object", false);
  if (!d.contains("vendorId") || !isInteger(d["vendorId"], 0, 0xFFFF) || !d.contains("productId") ||
      !isInteger(d["productId"], 0, 0xFFFF)) {
    return (*error = "a device needs \"vendorId\" and \"productId\" from 0 to 65535", false);
  }
  FieldReader f(d, error);
  f.integer("vendorId", 0, 0xFFFF, &out->vendorId);
  f.integer("productId", 0, 0xFFFF, &out->productId);
  f.text("name", &out->name);
  f.text("serial", &out->serial);
  f.integer("location", 1, 0xFFFFFFFF, &out->location);
  if (const Json* r = f.find("reportedLocation")) {
    if (!r->is_null() && !r->is_number()) return f.fail("\"reportedLocation\" is a number or null");
    out->reportedLocation = *r;
  }
  if (!f.ok() || !parseDeviceFields(d, &out->fields, error)) return false;

  if (const Json* clients = f.find("userClients")) {
    if (!clients->is_array()) return f.fail("\"userClients\" is a list");
    for (const auto& c : *clients) {
      if (!c.is_object() || !c.contains("pid") || !isInteger(c["pid"], 1, INT32_MAX)) {
        return f.fail("a user client needs a \"pid\"");
      }
      UserClientDescription client;
      FieldReader fc(c, error);
      fc.integer("pid", 1, INT32_MAX, &client.pid);
      fc.text("name", &client.name);
      if (!fc.ok()) return false;
      out->userClients.push_back(std::move(client));
    }
  }

  if (const Json* interfaces = f.find("interfaces")) {
    if (!interfaces->is_array()) return f.fail("\"interfaces\" is a list");
    if (interfaces->size() > kMostInterfaces) return f.fail("a device has at most 255 interfaces");
    out->interfaces.resize(interfaces->size());
    for (size_t k = 0; k < out->interfaces.size(); ++k) {
      if (!parseInterface((*interfaces)[k], k, &out->interfaces[k], error)) {
        *error = "interface " + std::to_string(k) + ": " + *error;
        return false;
      }
    }
  }
  return true;
}

}  // namespace

void SimulatedUsbHost::State::terminate(const NodePtr& node,
                                        std::vector<std::shared_ptr<SimulatedHandle>>* out) {
  node->terminated = true;
  std::erase_if(handles, [](const auto& w) { return w.expired(); });
  auto collect = [&](const NodePtr& target) {
    for (const auto& weak : handles) {
      auto h = weak.lock();
      if (h && h->node() == target) out->push_back(h);
    }
  };
  if (node->device) {
    for (const auto& i : node->device->interfaces) {
      i->terminated = true;
      collect(i);
    }
  }
  collect(node);
}

SimulatedUsbHost::SimulatedUsbHost(Clock& clock) : state_(std::make_shared<State>(clock)) {}
SimulatedUsbHost::~SimulatedUsbHost() = default;

namespace {

// A free location for a device attached without one: the next in the host's sequence that no
// device has and none of `reserved`; nothing when every one is taken.
std::optional<uint32_t> freeLocation(SimulatedUsbHost::State& s,
                                     const std::vector<uint32_t>& reserved) {
  for (uint32_t tries = 0; tries <= 0xFFFF; ++tries) {
    uint32_t location = s.nextLocation;
    s.nextLocation += 0x10000;
    if (location == 0 || s.findDevice(location) ||
        std::find(reserved.begin(), reserved.end(), location) != reserved.end()) {
      continue;
    }
    return location;
  }
  return std::nullopt;
}

// Under the state's lock. A device with a location of its own has it checked beforehand.
SimulatedUsbHost::Attached attachDescribed(SimulatedUsbHost::State& s, const DeviceDescription& d,
                                           const std::vector<uint32_t>& reserved) {
  uint32_t location = d.location;
  if (location == 0) {
    auto free = freeLocation(s, reserved);
    if (!free) return {"no location is free"};
    location = *free;
  }
  auto device = s.makeNode(Node::Kind::kDevice, kDeviceClass);
  device->device = std::make_unique<DeviceState>();
  auto& state = *device->device;
  state.name = d.name;
  state.location = location;
  state.busyUntil = s.clock.now();
  device->properties["idVendor"] = d.vendorId;
  device->properties["idProduct"] = d.productId;
  device->properties["locationID"] = location;
  device->properties["USB Product Name"] = state.name;
  if (d.serial) device->properties["USB Serial Number"] = *d.serial;
  // What the device reports may differ from where the simulator keeps it: none, or a location
  // that another device reports too.
  if (d.reportedLocation) {
    if (d.reportedLocation->is_null()) {
      device->properties.erase("locationID");
    } else {
      device->properties["locationID"] = *d.reportedLocation;
    }
  }
  applyDeviceFields(d.fields, &state, s.clock);
  for (const auto& c : d.userClients) state.userClients.push_back(s.makeClient(c.pid, c.name));

  for (const auto& description : d.interfaces) {
    auto node = s.makeNode(Node::Kind::kInterface, kInterfaceClass);
    node->interface = std::make_unique<InterfaceState>();
    auto& i = *node->interface;
    i.device = device;
    i.number = description.number;
    i.interfaceClass = description.interfaceClass;
    i.subclass = description.subclass;
    i.protocol = description.protocol;
    node->properties["bInterfaceNumber"] = i.number;
    node->properties["bInterfaceClass"] = i.interfaceClass;
    applyInterfaceFields(description.fields, &i);
    for (const auto& name : description.drivers) {
      i.drivers.push_back(s.makeNode(Node::Kind::kDriver, name));
    }
    state.interfaces.push_back(node);
  }

  s.devices.push_back(device);
  s.offerToNotifications(device);
  return {"", location, device->registryId};
}

}  // namespace

SimulatedUsbHost::Attached SimulatedUsbHost::attach(const Json& description) {
  DeviceDescription d;
  Attached result;
  if (!parseDescription(description, &d, &result.error)) return result;
  std::lock_guard lock(state_->mutex);
  if (d.location != 0 && state_->findDevice(d.location)) {
    return {"a device is attached at that location already"};
  }
  return attachDescribed(*state_, d, {});
}

std::string SimulatedUsbHost::attachAll(const Json& descriptions) {
  if (!descriptions.is_array()) return "the devices are a list";
  std::vector<DeviceDescription> devices(descriptions.size());
  std::string error;
  for (size_t k = 0; k < devices.size(); ++k) {
    if (!parseDescription(descriptions[k], &devices[k], &error)) {
      return "device " + std::to_string(k) + ": " + error;
    }
  }
  std::lock_guard lock(state_->mutex);
  std::vector<uint32_t> reserved;  // the locations the devices name, all checked first
  for (size_t k = 0; k < devices.size(); ++k) {
    uint32_t location = devices[k].location;
    if (location == 0) continue;
    if (state_->findDevice(location) ||
        std::find(reserved.begin(), reserved.end(), location) != reserved.end()) {
      return "device " + std::to_string(k) + ": a device is attached at that location already";
    }
    reserved.push_back(location);
  }
  for (size_t k = 0; k < devices.size(); ++k) {
    auto attached = attachDescribed(*state_, devices[k], reserved);
    if (!attached.error.empty()) return "device " + std::to_string(k) + ": " + attached.error;
  }
  return "";
}

std::string SimulatedUsbHost::detach(uint32_t location) {
  std::vector<std::shared_ptr<SimulatedHandle>> handles;
  {
    std::lock_guard lock(state_->mutex);
    auto device = state_->findDevice(location);
    if (!device) return "no device at that location";
    state_->terminate(device, &handles);
    std::erase(state_->devices, device);
  }
  for (const auto& h : handles) h->post(h, kMessageServiceIsTerminated);
  return "";
}

std::string SimulatedUsbHost::terminateInterface(uint32_t location, int number) {
  std::vector<std::shared_ptr<SimulatedHandle>> handles;
  {
    std::lock_guard lock(state_->mutex);
    auto device = state_->findDevice(location);
    if (!device) return "no device at that location";
    auto& interfaces = device->device->interfaces;
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const NodePtr& i) { return i->interface->number == number; });
    if (it == interfaces.end()) return "no such interface";
    auto node = *it;
    interfaces.erase(it);
    state_->terminate(node, &handles);
  }
  for (const auto& h : handles) h->post(h, kMessageServiceIsTerminated);
  return "";
}

std::string SimulatedUsbHost::change(uint32_t location, const Json& behaviour) {
  if (!behaviour.is_object()) return "a change is an object";
  std::lock_guard lock(state_->mutex);
  auto device = state_->findDevice(location);
  if (!device) return "no device at that location";
  std::string error;
  auto number = behaviour.find("interface");
  if (number != behaviour.end()) {
    for (const auto& node : device->device->interfaces) {
      if (*number != node->interface->number) continue;
      InterfaceFields fields;
      if (!parseInterfaceFields(behaviour, &fields, &error)) return error;
      // Pipes find their endpoint by address at each use, so fewer endpoints leave none astray.
      applyInterfaceFields(fields, node->interface.get());
      return "";
    }
    return "no such interface";
  }
  DeviceFields fields;
  if (!parseDeviceFields(behaviour, &fields, &error)) return error;
  applyDeviceFields(fields, device->device.get(), state_->clock);
  return "";
}

std::string SimulatedUsbHost::openUserClient(uint32_t location, int32_t pid,
                                             const std::string& name) {
  std::lock_guard lock(state_->mutex);
  auto device = state_->findDevice(location);
  if (!device) return "no device at that location";
  device->device->userClients.push_back(state_->makeClient(pid, name));
  return "";
}

std::string SimulatedUsbHost::closeUserClient(uint32_t location, int32_t pid) {
  std::lock_guard lock(state_->mutex);
  auto device = state_->findDevice(location);
  if (!device) return "no device at that location";
  auto n =
      std::erase_if(device->device->userClients, [&](const NodePtr& c) { return madeBy(*c, pid); });
  return n ? "" : "no user client of that pid";
}

void SimulatedUsbHost::scriptEnumerationResult(ReturnCode result) {
  std::lock_guard lock(state_->mutex);
  state_->enumerationResult = result;
}

void SimulatedUsbHost::scriptNotificationResult(ReturnCode result) {
  std::lock_guard lock(state_->mutex);
  state_->notificationResult = result;
}

Json SimulatedUsbHost::tree() const {
  std::lock_guard lock(state_->mutex);
  const auto& s = *state_;
  auto clientsOf = [](const std::vector<NodePtr>& clients) {
    Json list = Json::array();
    for (const auto& c : clients) {
      list.push_back(
          {{"registryId", c->registryId}, {"creator", c->properties["IOUserClientCreator"]}});
    }
    return list;
  };
  Json devices = Json::array();
  for (const auto& node : s.devices) {
    const auto& d = *node->device;
    Json device = {{"name", d.name},
                   {"location", d.location},
                   {"registryId", node->registryId},
                   {"vendorId", node->properties["idVendor"]},
                   {"productId", node->properties["idProduct"]},
                   {"busy", s.clock.now() < d.busyUntil},
                   {"captureHandle", d.captureHandle != 0},
                   {"accessFor", d.accessFor ? Json(*d.accessFor) : Json()},
                   {"opens", d.opens},
                   {"destroys", d.destroys},
                   {"lastDestroyOption", d.lastDestroyOption}};
    if (node->properties.contains("USB Serial Number")) {
      device["serial"] = node->properties["USB Serial Number"];
    }
    std::vector<NodePtr> clients = d.userClients;
    if (d.ownClient) clients.push_back(d.ownClient);
    device["userClients"] = clientsOf(clients);
    Json interfaces = Json::array();
    for (const auto& inode : d.interfaces) {
      const auto& i = *inode->interface;
      Json drivers = Json::array();
      if (s.driversAttached(d)) {
        for (const auto& driver : i.drivers) drivers.push_back(driver->className);
      }
      Json endpoints = Json::array();
      for (const auto& e : i.endpoints) {
        endpoints.push_back({{"address", e.address},
                             {"type", e.type},
                             {"reads", e.reads},
                             {"bytesRead", e.bytesRead},
                             {"clearStalls", e.clearStalls}});
      }
      interfaces.push_back({{"number", i.number},
                            {"registryId", inode->registryId},
                            {"class", i.interfaceClass},
                            {"subclass", i.subclass},
                            {"protocol", i.protocol},
                            {"drivers", drivers},
                            {"interfaceHandles", i.handles.size()},
                            {"deviceRequests", i.deviceRequests},
                            {"endpoints", endpoints}});
    }
    device["interfaces"] = interfaces;
    devices.push_back(device);
  }
  return Json{{"devices", devices}};
}

long SimulatedUsbHost::outstandingReferences() const {
  return state_->references->load();
}

size_t SimulatedUsbHost::trackedObjects() const {
  std::lock_guard lock(state_->mutex);
  return state_->notifications.size() + state_->handles.size();
}

ReturnCode SimulatedUsbHost::getMatchingServices(const Json& matching,
                                                 std::unique_ptr<Iterator>* services) {
  std::lock_guard lock(state_->mutex);
  if (state_->enumerationResult != kReturnSuccess) return state_->enumerationResult;
  std::vector<ObjectRef> found;
  for (const auto& d : state_->devices) {
    // A device that is being unregistered still shows in a search; a lookup by id misses it.
    if (state_->matches(matching, *d)) found.push_back(state_->refTo(d));
  }
  *services = std::make_unique<ListIterator>(std::move(found));
  return kReturnSuccess;
}

ObjectRef SimulatedUsbHost::getMatchingService(const Json& matching) {
  std::lock_guard lock(state_->mutex);
  for (const auto& d : state_->devices) {
    if (state_->matches(matching, *d)) return state_->refTo(d);
    for (const auto& i : d->device->interfaces) {
      if (state_->matches(matching, *i)) return state_->refTo(i);
    }
  }
  return nullptr;
}

ReturnCode SimulatedUsbHost::addMatchingNotification(
    NotificationPort& port, std::string_view type, const Json& matching, ArrivalCallback callback,
    std::shared_ptr<ArrivalNotification>* notification) {
  std::lock_guard lock(state_->mutex);
  if (state_->notificationResult != kReturnSuccess) return state_->notificationResult;
  if (type != kFirstMatchNotification) return kReturnError;
  auto n =
      std::make_shared<SimulatedNotification>(state_, matching, port.queue(), std::move(callback));
  for (const auto& d : state_->devices) {
    if (state_->matches(matching, *d)) n->pending.push_back(d);
  }
  state_->keep(n);
  *notification = std::move(n);
  return kReturnSuccess;
}

ObjectRef SimulatedUsbHost::retain(const ObjectRef& object) {
  auto node = nodeOf(object);
  return node ? state_->refTo(std::move(node)) : nullptr;
}

std::unique_ptr<Iterator> SimulatedUsbHost::childIterator(const ObjectRef& entry,
                                                          std::string_view plane) {
  auto node = nodeOf(entry);
  if (!node || plane != kServicePlane) return nullptr;
  std::lock_guard lock(state_->mutex);
  std::vector<ObjectRef> children;
  for (auto& child : state_->childrenOf(*node)) children.push_back(state_->refTo(child));
  return std::make_unique<ListIterator>(std::move(children));
}

bool SimulatedUsbHost::conformsTo(const ObjectRef& object, std::string_view className) {
  auto node = nodeOf(object);
  return node && node->className == className;
}

ObjectRef SimulatedUsbHost::userClientOf(const ObjectRef& device, int32_t pid) {
  auto node = nodeOf(device);
  if (!node || !node->device) return nullptr;
  std::lock_guard lock(state_->mutex);
  for (const auto& child : state_->childrenOf(*node)) {
    if (child->kind == Node::Kind::kUserClient && madeBy(*child, pid)) return state_->refTo(child);
  }
  return nullptr;
}

std::optional<Json> SimulatedUsbHost::property(const ObjectRef& entry, std::string_view name) {
  auto node = nodeOf(entry);
  if (!node) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  auto it = node->properties.find(std::string(name));
  if (it == node->properties.end()) return std::nullopt;
  return *it;
}

ReturnCode SimulatedUsbHost::registryEntryId(const ObjectRef& entry, uint64_t* id) {
  auto node = nodeOf(entry);
  if (!node) return kReturnNotFound;
  *id = node->registryId;
  return kReturnSuccess;
}

ReturnCode SimulatedUsbHost::waitQuiet(const ObjectRef& service,
                                       std::chrono::nanoseconds waitTime) {
  auto node = nodeOf(service);
  if (!node || !node->device) return kReturnError;
  TimePoint busyUntil;
  auto start = state_->clock.now();
  {
    std::lock_guard lock(state_->mutex);
    busyUntil = node->device->busyUntil;
  }
  if (busyUntil <= start) return kReturnSuccess;
  auto wait = std::min<std::chrono::nanoseconds>(busyUntil - start, waitTime);
  state_->clock.sleepFor(wait);
  return state_->clock.now() >= busyUntil ? kReturnSuccess : kReturnTimeout;
}

Opened<CaptureHandle> SimulatedUsbHost::openDevice(const ObjectRef& device, CaptureOption option,
                                                   os::SerialQueue queue, InterestHandler handler) {
  auto node = nodeOf(device);
  if (!node || !node->device) return {nullptr, "not a device"};
  std::lock_guard lock(state_->mutex);
  auto& d = *node->device;
  if (node->terminated) return {nullptr, "device is gone"};
  size_t attempt = static_cast<size_t>(d.opens++);
  const auto& result = d.openResults[std::min(attempt, d.openResults.size() - 1)];
  if (result) return {nullptr, *result};
  if (d.captureHandle != 0) return {nullptr, "exclusive access denied"};

  auto handle =
      std::make_shared<SimulatedCaptureHandle>(state_, node, std::move(queue), std::move(handler));
  d.captureHandle = handle->id();
  d.ownClient = state_->makeClient(static_cast<int32_t>(::getpid()), "tavik-usb-helper");
  if (option == CaptureOption::kDeviceCapture) {
    const auto& delay = d.detachDelays[std::min(attempt, d.detachDelays.size() - 1)];
    if (delay) {
      d.detachAt = state_->clock.now() + toDuration(*delay);
    } else {
      d.detachAt.reset();
    }
  } else {
    d.detachAt.reset();
  }
  state_->keep(handle);
  return {handle, ""};
}

Opened<InterfaceHandle> SimulatedUsbHost::openInterface(const ObjectRef& interface,
                                                        os::SerialQueue queue,
                                                        InterestHandler handler) {
  auto node = nodeOf(interface);
  if (!node || !node->interface) return {nullptr, "not an interface"};
  std::lock_guard lock(state_->mutex);
  auto& i = *node->interface;
  if (node->terminated) return {nullptr, "interface is gone"};
  if (i.openError) return {nullptr, *i.openError};
  auto client = state_->makeClient(static_cast<int32_t>(::getpid()), "tavik-usb-helper");
  auto handle = std::make_shared<SimulatedInterfaceHandle>(state_, node, std::move(queue),
                                                           std::move(handler), client);
  i.handles.push_back(handle->id());
  i.handleClients.push_back(client);
  state_->keep(handle);
  return {handle, ""};
}

}  // namespace tavik::usb::host
