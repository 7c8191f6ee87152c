#include "usb/host/usbfs/usbfs_host.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "core/log.h"
#include "os/process_info.h"
#include "os/sources.h"
#include "usb/host/descriptors.h"
#include "usb/host/matching.h"
#include "usb/host/usbfs/node_access.h"
#include "usb/host/usbfs/node_users.h"
#include "usb/host/usbfs/sysfs.h"
#include "usb/host/usbfs/usbfs_io.h"

namespace tavik::usb::host::usbfs {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuietPoll = 2ms;

std::atomic<uint64_t> nextHandleId{1};

std::string ownName() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

unsigned milliseconds(std::chrono::nanoseconds timeout) {
  // usbfs takes 0 for "no time limit": a bounded wait is never less than 1 ms.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return static_cast<unsigned>(std::clamp<int64_t>(ms, 1, UINT32_MAX));
}

// The descriptor of one interface (alternate setting 0) within a configuration.
std::optional<std::vector<uint8_t>> findInterfaceDescriptor(const std::vector<uint8_t>& config,
                                                            uint8_t number) {
  size_t offset = 0;
  while (offset + 2 <= config.size()) {
    size_t length = config[offset];
    if (length < 2 || offset + length > config.size()) break;
    if (config[offset + 1] == kInterfaceDescriptorType && length >= 9 &&
        config[offset + 2] == number && config[offset + 3] == 0) {
      return std::vector<uint8_t>(config.begin() + static_cast<long>(offset),
                                  config.begin() + static_cast<long>(offset + length));
    }
    offset += length;
  }
  return std::nullopt;
}

// The configuration descriptor with this value among what the node reads back (the device
// descriptor, then every configuration with its interfaces and endpoints); the first when none
// has it.
std::optional<std::vector<uint8_t>> findConfiguration(std::span<const uint8_t> bytes, int value) {
  constexpr size_t kDeviceDescriptorBytes = 18;
  std::optional<std::vector<uint8_t>> first;
  size_t offset = kDeviceDescriptorBytes;
  while (offset + 9 <= bytes.size()) {
    size_t total = bytes[offset + 2] | bytes[offset + 3] << 8;
    if (bytes[offset + 1] != 2 || total < 9 || offset + total > bytes.size()) break;
    std::vector<uint8_t> config(bytes.begin() + static_cast<long>(offset),
                                bytes.begin() + static_cast<long>(offset + total));
    if (config[5] == value) return config;
    if (!first) first = std::move(config);
    offset += total;
  }
  return first;
}

// The value of the device's first configuration, from the descriptors its node reads back.
int firstConfiguration(int fd) {
  std::vector<uint8_t> bytes(4096);
  auto read = readAt(fd, bytes, 0);
  if (!read.ok() || read.value < 18 + 9) return 1;
  return bytes[18 + 5];
}

// What the access record says a node was: the device's port, ids and serial (in hex, so that
// the record's fields stay free of blanks).
std::string identityOf(const SysfsDevice& d) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", d.vendorId, d.productId);
  std::string text = d.sysname + "," + ids;
  if (d.serial) {
    text += ",";
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : *d.serial) {
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  return text;
}

NodeGrant grantOf(const SysfsDevice& d, uid_t uid) {
  return {.node = d.node, .number = d.devt, .uid = uid, .device = identityOf(d)};
}

// A line of an earlier run's record is acted on only while its node is still the device it
// names, as sysfs shows it now.
bool stillTheRecordedDevice(const NodeGrant& grant) {
  for (const auto& path : listDevices()) {
    auto device = readDevice(path);
    if (!device || device->devt != grant.number || device->node != grant.node) continue;
    if (!grant.device.empty() && identityOf(*device) == grant.device) return true;
    logLine("usb: %@ is not the device the record of the last run names; left alone", grant.node);
    return false;
  }
  return false;
}

Json propertiesOf(const SysfsDevice& d, uint64_t registryId) {
  Json p = {
      {"IORegistryEntryID", registryId}, {"idVendor", d.vendorId}, {"idProduct", d.productId}};
  if (auto location = locationOf(d)) p["locationID"] = *location;
  if (d.serial) p["USB Serial Number"] = *d.serial;
  if (d.productName) p["USB Product Name"] = *d.productName;
  return p;
}

}  // namespace

class UsbfsHostImpl;
class UsbfsHandle;
class UsbfsNotification;
struct HostState;
struct Device;

// A descriptor of a device's node that this host opened. The host counts them, so that it knows
// itself as a user of the node without looking at /proc.
class NodeFd {
 public:
  NodeFd(std::shared_ptr<HostState> state, std::shared_ptr<Device> device, os::UniqueFd fd);
  ~NodeFd() { close(); }
  NodeFd(const NodeFd&) = delete;
  NodeFd& operator=(const NodeFd&) = delete;
  int get() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  void close();

 private:
  std::shared_ptr<HostState> state_;
  std::shared_ptr<Device> device_;
  os::UniqueFd fd_;
};

// One attached device: its registry entry. Everything but the constants is under the host's lock.
struct Device {
  uint64_t registryId = 0;
  SysfsDevice sysfs;  // as found when it was added
  Json properties;
  bool terminated = false;
  uint64_t captureHandle = 0;       // the one capture handle open on it, 0 for none
  std::weak_ptr<NodeFd> captureFd;  // that handle's descriptor, for its interface handles
  std::set<uint8_t> ownClaims;      // interfaces claimed by this host's interface handles
  std::string hub;                  // the sysfs path of the hub it is plugged into
  int ownOpens = 0;                 // this host's descriptors of the node
};
using DevicePtr = std::shared_ptr<Device>;

struct HostState {
  HostState(Clock& c, std::string runDirectory) : clock(c), access(std::move(runDirectory)) {}
  Clock& clock;
  NodeAccess access;  // the ACL entries of captured devices' nodes; its own lock
  std::mutex mutex;
  std::map<std::string, DevicePtr> devices;  // attached, by sysfs path
  std::vector<std::weak_ptr<UsbfsNotification>> notifications;
  std::vector<std::weak_ptr<UsbfsHandle>> handles;
  uint64_t nextRegistryId = 0x100001000;
  // Port claims of captured devices that went away while a notification still wanted them: the
  // device comes back unconfigured, with no host driver, and its capture takes the claim over.
  struct ParkedPort {
    std::string hub;
    unsigned port = 0;
    os::UniqueFd hubFd;
    std::vector<std::weak_ptr<UsbfsNotification>> wanting;
  };
  std::vector<ParkedPort> parked;
};

NodeFd::NodeFd(std::shared_ptr<HostState> state, DevicePtr device, os::UniqueFd fd)
    : state_(std::move(state)), device_(std::move(device)), fd_(std::move(fd)) {
  std::lock_guard lock(state_->mutex);
  device_->ownOpens++;
}

void NodeFd::close() {
  if (!fd_) return;
  fd_.reset();
  std::lock_guard lock(state_->mutex);
  device_->ownOpens--;
}

namespace {

// A parked claim given up: the port goes back to the hub, and the device on it, if any, is
// configured so that its host drivers bind.
struct Unparked {
  HostState::ParkedPort claim;
  std::string node;  // of the device on the port; empty for none
};

void releaseParked(std::vector<Unparked>& list) {
  for (auto& u : list) {
    releasePort(u.claim.hubFd.get(), u.claim.port);
    u.claim.hubFd.reset();
    if (u.node.empty()) continue;
    int error = 0;
    auto fd = openPath(u.node, O_RDWR, &error);
    if (fd) setConfiguration(fd.get(), firstConfiguration(fd.get()));
  }
  list.clear();
}

// Under the lock: the parked claims that nothing wants any more. A claim is kept while a
// notification that wanted the device stands, and the port is empty or has a device it wants.
std::vector<Unparked> takeUnwantedPortsLocked(HostState& s);
void settleParkedPorts(const std::shared_ptr<HostState>& state);

// Opens a device's node for this host; nothing, with errno, when it cannot.
std::shared_ptr<NodeFd> openNode(const std::shared_ptr<HostState>& state, const DevicePtr& device,
                                 int* error) {
  auto fd = openPath(device->sysfs.node, O_RDWR, error);
  if (!fd) return nullptr;
  return std::make_shared<NodeFd>(state, device, std::move(fd));
}

// A registry object handed to callers: a device, one of its interfaces, a driver or a user
// client.
struct Entry : RegistryObject {
  enum class Kind { kDevice, kInterface, kDriver, kUserClient };
  Kind kind = Kind::kDevice;
  DevicePtr device;
  SysfsInterface interface;  // kInterface
  std::string name;          // kDriver: the driver's name; kUserClient: the creator text
};

const Entry* entryOf(const ObjectRef& object) {
  return dynamic_cast<const Entry*>(object.get());
}

ObjectRef makeEntry(Entry::Kind kind, DevicePtr device) {
  auto entry = std::make_shared<Entry>();
  entry->kind = kind;
  entry->device = std::move(device);
  return entry;
}

bool propertiesMatch(const Json& matching, const Device& device) {
  if (!matching.is_object()) return false;
  for (const auto& [key, wanted] : matching.items()) {
    if (key == "IOProviderClass") {
      if (wanted != kDeviceClass) return false;
    } else if (!propertyMatches(device.properties, key, wanted)) {
      return false;
    }
  }
  return true;
}

bool matches(const Json& matching, const Device& device) {
  return !device.terminated && propertiesMatch(matching, device);
}

std::string parentOf(const std::string& path) {
  return path.substr(0, path.find_last_of('/'));
}

// The device as sysfs shows it now, when it is still the same attachment.
std::optional<SysfsDevice> currentSysfs(const Device& device) {
  auto now = readDevice(device.sysfs.syspath);
  if (!now || now->devnum != device.sysfs.devnum || now->busnum != device.sysfs.busnum) {
    return std::nullopt;
  }
  return now;
}

}  // namespace

// ---- Notifications

class UsbfsNotification : public ArrivalNotification {
 public:
  UsbfsNotification(std::shared_ptr<HostState> state, Json matching, os::SerialQueue queue,
                    ArrivalCallback callback)
      : state_(std::move(state)),
        matching(std::move(matching)),
        queue(std::move(queue)),
        callback(std::move(callback)) {}

  ~UsbfsNotification() override {
    if (gone) gone();
  }

  ObjectRef next() override {
    std::lock_guard lock(state_->mutex);
    while (!pending.empty()) {
      auto device = std::move(pending.front());
      pending.pop_front();
      if (!device->terminated) return makeEntry(Entry::Kind::kDevice, std::move(device));
    }
    armed = true;  // drained: the next match calls back
    return nullptr;
  }

  std::shared_ptr<HostState> state_;
  const Json matching;
  const os::SerialQueue queue;
  const ArrivalCallback callback;
  std::function<void()> gone;     // set once, before the notification is shared
  std::deque<DevicePtr> pending;  // under the state's lock
  bool armed = false;             // under the state's lock
};

namespace {

std::vector<Unparked> takeUnwantedPortsLocked(HostState& s) {
  std::vector<Unparked> out;
  for (auto it = s.parked.begin(); it != s.parked.end();) {
    std::erase_if(it->wanting, [](const auto& w) { return w.expired(); });
    DevicePtr present;
    for (const auto& [path, d] : s.devices) {
      if (!d->terminated && d->hub == it->hub && d->sysfs.ports.back() == it->port) present = d;
    }
    bool wanted = false;
    for (const auto& weak : it->wanting) {
      auto n = weak.lock();
      if (n && (!present || propertiesMatch(n->matching, *present))) wanted = true;
    }
    if (wanted) {
      ++it;
      continue;
    }
    out.push_back({std::move(*it), present ? present->sysfs.node : std::string()});
    it = s.parked.erase(it);
  }
  return out;
}

void settleParkedPorts(const std::shared_ptr<HostState>& state) {
  std::vector<Unparked> unparked;
  {
    std::lock_guard lock(state->mutex);
    unparked = takeUnwantedPortsLocked(*state);
  }
  releaseParked(unparked);
}

}  // namespace

// ---- Handles

// What the capture and interface handles share: the interest handler and its delivery.
class UsbfsHandle {
 public:
  UsbfsHandle(std::shared_ptr<HostState> state, DevicePtr device, os::SerialQueue queue,
              InterestHandler handler, std::string syspath)
      : state_(std::move(state)),
        device_(std::move(device)),
        syspath_(std::move(syspath)),
        queue_(std::move(queue)),
        handler_(std::move(handler)) {}
  virtual ~UsbfsHandle() = default;
  virtual HostObject& object() = 0;

  // Puts back what a udev rule may have changed on the device's node; on the events queue.
  virtual void refreshAccess() {}
  // Takes away the access the handle gave, before its time (the host goes).
  virtual void revokeAccess() {}

  // The sysfs path whose removal terminates this handle: the device's or the interface's.
  const std::string& syspath() const { return syspath_; }
  const DevicePtr& device() const { return device_; }

  // Queues the message for the interest handler, unless the handle is destroyed by then.
  static void post(const std::shared_ptr<UsbfsHandle>& self, uint32_t message) {
    std::weak_ptr<UsbfsHandle> weak = self;
    self->queue_.async([weak, message] {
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

 protected:
  // True the first time only; drops the handler.
  bool markDestroyed() {
    InterestHandler dropped;
    std::lock_guard lock(state_->mutex);
    if (destroyed_) return false;
    destroyed_ = true;
    dropped = std::move(handler_);
    return true;
  }

  std::shared_ptr<HostState> state_;
  DevicePtr device_;
  std::string syspath_;
  os::SerialQueue queue_;
  InterestHandler handler_;  // under the state's lock; cleared by destroy
  bool destroyed_ = false;   // under the state's lock
  const uint64_t id_ = nextHandleId++;
};

namespace {

class UsbfsCaptureHandle final : public CaptureHandle, public UsbfsHandle {
 public:
  UsbfsCaptureHandle(std::shared_ptr<HostState> state, DevicePtr device, os::SerialQueue queue,
                     InterestHandler handler, std::shared_ptr<NodeFd> fd, os::UniqueFd hub,
                     unsigned port, std::function<void()> parked)
      : UsbfsHandle(std::move(state), device, std::move(queue), std::move(handler),
                    device->sysfs.syspath),
        fd_(std::move(fd)),
        hub_(std::move(hub)),
        port_(port),
        parked_(std::move(parked)) {}
  ~UsbfsCaptureHandle() override { destroy(DestroyOption::kNone); }
  uint64_t id() const override { return id_; }
  HostObject& object() override { return *this; }

  // Surrender: the port goes back to the hub, the interfaces are let go and the kernel is asked
  // to bind its drivers to them again (a descriptor that is merely closed leaves them unbound).
  void destroy(DestroyOption /*option*/) override {
    if (!markDestroyed()) return;
    {
      std::lock_guard lock(state_->mutex);
      if (device_->captureHandle == id_) device_->captureHandle = 0;
    }
    revokeAccess();  // before the descriptor it goes through is closed
    if (hub_ && park()) parked_();
    if (hub_) {
      releasePort(hub_.get(), port_);
      hub_.reset();
    }
    state_->access.released(grantOf(device_->sysfs, 0));
    if (auto now = currentSysfs(*device_)) {
      auto interfaces = readInterfaces(*now);
      for (const auto& i : interfaces) releaseInterface(fd_->get(), i.number);
      for (const auto& i : interfaces) connectInterface(fd_->get(), i.number);
    }
    fd_->close();  // interface handles still open on it find it closed
  }

  // An ACL entry on the node, made through the capture's own descriptor, so that it lands on
  // the device this handle holds and on no node that took its path since.
  bool grantAccess(uint32_t uid, std::string* error) override {
    std::lock_guard lock(accessMutex_);
    if (!fd_->valid()) {
      *error = "device is gone";
      return false;
    }
    if (grant_ && grant_->uid == uid) return true;
    if (grant_) state_->access.revoke(fd_->get(), *grant_);
    grant_.reset();
    if (uid == 0) return true;  // nobody's now
    NodeGrant grant = grantOf(device_->sysfs, uid);
    if (!state_->access.grant(fd_->get(), grant, error)) return false;
    grant_ = grant;
    return true;
  }

  void refreshAccess() override {
    std::lock_guard lock(accessMutex_);
    if (grant_ && fd_->valid()) state_->access.refresh(fd_->get(), *grant_);
  }

  void revokeAccess() override {
    std::lock_guard lock(accessMutex_);
    if (grant_) state_->access.revoke(fd_->valid() ? fd_->get() : -1, *grant_);
    grant_.reset();
  }

  // The node's descriptor holds the interfaces claimed through it; the hub's holds the port.
  std::vector<KeptDescriptor> keptDescriptors() const override {
    std::vector<KeptDescriptor> kept;
    if (fd_->valid()) kept.push_back({"device", fd_->get()});
    if (hub_) kept.push_back({"port", hub_.get()});
    return kept;
  }

  // An entry the run before this one made for the capture, taken over with it.
  void adoptGrant(const NodeGrant& grant) {
    std::lock_guard lock(accessMutex_);
    state_->access.adopt(grant);
    grant_ = grant;
  }

  // A device that went away keeps its port claimed while a notification would capture it
  // again.
  bool park() {
    std::lock_guard lock(state_->mutex);
    if (!device_->terminated) return false;
    std::vector<std::weak_ptr<UsbfsNotification>> wanting;
    for (const auto& weak : state_->notifications) {
      auto n = weak.lock();
      if (n && propertiesMatch(n->matching, *device_)) wanting.push_back(n);
    }
    if (wanting.empty()) return false;
    state_->parked.push_back({device_->hub, port_, std::move(hub_), std::move(wanting)});
    return true;
  }

  std::shared_ptr<NodeFd> fd_;
  os::UniqueFd hub_;
  unsigned port_;
  std::function<void()> parked_;
  std::mutex accessMutex_;  // grant_, and fd_ while an entry goes through it
  std::optional<NodeGrant> grant_;
};

class UsbfsPipe : public Pipe {
 public:
  UsbfsPipe(std::shared_ptr<NodeFd> fd, uint8_t address) : fd_(std::move(fd)), address_(address) {}

  Transfer transfer(std::span<uint8_t> data, std::chrono::nanoseconds timeout) override {
    auto result = bulkTransfer(fd_->get(), address_, data, milliseconds(timeout));
    if (!result.ok()) return {false, 0, result.errorText()};
    return {true, static_cast<size_t>(result.value), ""};
  }

  bool clearStall(std::string* error) override {
    auto result = clearHalt(fd_->get(), address_);
    if (!result.ok() && error) *error = result.errorText();
    return result.ok();
  }

 private:
  std::shared_ptr<NodeFd> fd_;
  uint8_t address_;
};

class UsbfsInterfaceHandle final : public InterfaceHandle, public UsbfsHandle {
 public:
  UsbfsInterfaceHandle(std::shared_ptr<HostState> state, DevicePtr device, os::SerialQueue queue,
                       InterestHandler handler, const SysfsInterface& interface,
                       std::shared_ptr<NodeFd> fd, std::optional<std::vector<uint8_t>> config)
      : UsbfsHandle(std::move(state), std::move(device), std::move(queue), std::move(handler),
                    interface.syspath),
        number_(interface.number),
        fd_(std::move(fd)),
        configuration_(std::move(config)) {
    if (configuration_) interface_ = findInterfaceDescriptor(*configuration_, number_);
  }
  ~UsbfsInterfaceHandle() override { destroy(DestroyOption::kNone); }
  uint64_t id() const override { return id_; }
  HostObject& object() override { return *this; }

  void destroy(DestroyOption /*option*/) override {
    if (!markDestroyed()) return;
    if (fd_->valid()) releaseInterface(fd_->get(), number_);
    std::lock_guard lock(state_->mutex);
    device_->ownClaims.erase(number_);
  }

  std::optional<std::vector<uint8_t>> interfaceDescriptor() override { return interface_; }
  std::optional<std::vector<uint8_t>> configurationDescriptor() override { return configuration_; }

  Transfer sendDeviceRequest(const DeviceRequest& request, std::span<uint8_t> data,
                             std::chrono::nanoseconds timeout) override {
    auto buffer = data.first(std::min<size_t>(data.size(), request.wLength));
    auto result = controlTransfer(fd_->get(), request.bmRequestType, request.bRequest,
                                  request.wValue, request.wIndex, buffer, milliseconds(timeout));
    if (!result.ok()) return {false, 0, result.errorText()};
    return {true, static_cast<size_t>(result.value), ""};
  }

  std::shared_ptr<Pipe> copyPipe(uint8_t address, std::string* error) override {
    if (configuration_ && interface_) {
      std::optional<std::span<const uint8_t>> endpoint;
      while ((endpoint = nextEndpointDescriptor(*configuration_, *interface_, endpoint))) {
        if (endpointAddress(*endpoint) == address && fd_->valid()) {
          return std::make_shared<UsbfsPipe>(fd_, address);
        }
      }
    }
    if (error) *error = "no such pipe";
    return nullptr;
  }

 private:
  uint8_t number_;
  std::shared_ptr<NodeFd> fd_;
  std::optional<std::vector<uint8_t>> configuration_;
  std::optional<std::vector<uint8_t>> interface_;
};

}  // namespace

// ---- The host

class UsbfsHostImpl : public UsbHost {
 public:
  UsbfsHostImpl(MonitorSource source, Clock& clock, std::string runDirectory)
      : state_(std::make_shared<HostState>(clock, std::move(runDirectory))) {
    // What an earlier run left (it was killed, or kept its captures for this one) is undone by
    // endTakeBack, once the captures it kept are taken back.
    bool usb = ::access(kUsbDevicesDir, F_OK) == 0;
    std::string error;
    // The monitor comes first, so that no device falls between the scan and the events.
    monitor_ = openDeviceMonitor(source, &error);
    if (!monitor_ && usb) logLine("usb: no device events: %@", error);
    if (monitor_) {
      source_ = std::make_unique<os::ReadSource>(events_, monitor_->fd(), [this] { readEvents(); });
      source_->resume();
    }
    std::vector<std::shared_ptr<UsbfsHandle>> none;
    events_.sync([&] {
      for (const auto& path : listDevices()) added(path, &none);
    });
  }

  ~UsbfsHostImpl() override {
    if (source_) events_.sync([&] { source_->cancel(); });
    source_.reset();
    events_.sync([] {});  // the last events are read before the monitor goes
    // The daemon stops: no user keeps a device that no capture holds any more. Through each
    // capture's own descriptor, then by path for anything left.
    std::vector<std::shared_ptr<UsbfsHandle>> handles;
    {
      std::lock_guard lock(state_->mutex);
      for (const auto& weak : state_->handles) {
        if (auto h = weak.lock()) handles.push_back(std::move(h));
      }
    }
    for (const auto& h : handles) h->revokeAccess();
    for (const auto& grant : state_->access.made()) state_->access.revoke(-1, grant);
  }

  ReturnCode getMatchingServices(const Json& matching,
                                 std::unique_ptr<Iterator>* services) override {
    std::lock_guard lock(state_->mutex);
    std::vector<ObjectRef> found;
    for (const auto& [path, device] : state_->devices) {
      if (matches(matching, *device)) found.push_back(makeEntry(Entry::Kind::kDevice, device));
    }
    *services = std::make_unique<ListIterator>(std::move(found));
    return kReturnSuccess;
  }

  ObjectRef getMatchingService(const Json& matching) override {
    std::lock_guard lock(state_->mutex);
    for (const auto& [path, device] : state_->devices) {
      if (matches(matching, *device)) return makeEntry(Entry::Kind::kDevice, device);
    }
    return nullptr;
  }

  ReturnCode addMatchingNotification(NotificationPort& port, std::string_view type,
                                     const Json& matching, ArrivalCallback callback,
                                     std::shared_ptr<ArrivalNotification>* notification) override {
    if (type != kFirstMatchNotification) return kReturnError;
    std::lock_guard lock(state_->mutex);
    auto n =
        std::make_shared<UsbfsNotification>(state_, matching, port.queue(), std::move(callback));
    n->gone = [weak = std::weak_ptr<HostState>(state_), events = events_] {
      events.async([weak] {
        if (auto live = weak.lock()) settleParkedPorts(live);
      });
    };
    for (const auto& [path, device] : state_->devices) {
      if (matches(matching, *device)) n->pending.push_back(device);
    }
    std::erase_if(state_->notifications, [](const auto& w) { return w.expired(); });
    state_->notifications.push_back(n);
    *notification = std::move(n);
    return kReturnSuccess;
  }

  ObjectRef retain(const ObjectRef& object) override {
    auto* entry = entryOf(object);
    return entry ? std::make_shared<Entry>(*entry) : nullptr;
  }

  std::unique_ptr<Iterator> childIterator(const ObjectRef& object,
                                          std::string_view plane) override {
    auto* entry = entryOf(object);
    if (!entry || plane != kServicePlane) return nullptr;
    std::vector<ObjectRef> children;
    const auto& device = entry->device;
    {
      std::lock_guard lock(state_->mutex);
      if (device->terminated) return std::make_unique<ListIterator>(std::move(children));
    }
    if (entry->kind == Entry::Kind::kDevice) {
      if (auto now = currentSysfs(*device)) {
        for (auto& i : readInterfaces(*now)) {
          auto child = std::make_shared<Entry>();
          child->kind = Entry::Kind::kInterface;
          child->device = device;
          child->interface = std::move(i);
          children.push_back(std::move(child));
        }
      }
      // Of the user clients only this host's own: who else has the node open is asked of one
      // process at a time (userClientOf), never by a walk of every process.
      bool own = false;
      {
        std::lock_guard lock(state_->mutex);
        own = device->ownOpens > 0;
      }
      if (own) children.push_back(userClient(device, self_));
    } else if (entry->kind == Entry::Kind::kInterface) {
      std::string driver = driverOf(entry->interface.syspath);
      bool own = false;
      {
        std::lock_guard lock(state_->mutex);
        own = driver == "usbfs" && device->ownClaims.contains(entry->interface.number);
      }
      if (!driver.empty() && !own) {
        auto child = std::make_shared<Entry>();
        child->kind = Entry::Kind::kDriver;
        child->device = device;
        child->name = driver;
        children.push_back(std::move(child));
      }
    }
    return std::make_unique<ListIterator>(std::move(children));
  }

  ObjectRef userClientOf(const ObjectRef& object, int32_t pid) override {
    auto* entry = entryOf(object);
    if (!entry || entry->kind != Entry::Kind::kDevice) return nullptr;
    const auto& device = entry->device;
    {
      std::lock_guard lock(state_->mutex);
      if (device->terminated) return nullptr;
      if (pid == self_.pid) return device->ownOpens > 0 ? userClient(device, self_) : nullptr;
    }
    // Without the lock: the look at the process's descriptors holds up nothing else.
    auto user = nodeUser(pid, device->sysfs.node, device->sysfs.devt);
    return user ? userClient(device, *user) : nullptr;
  }

  bool conformsTo(const ObjectRef& object, std::string_view className) override {
    auto* entry = entryOf(object);
    if (!entry) return false;
    switch (entry->kind) {
      case Entry::Kind::kDevice:
        return className == kDeviceClass;
      case Entry::Kind::kInterface:
        return className == kInterfaceClass;
      case Entry::Kind::kDriver:
        return className == entry->name;
      case Entry::Kind::kUserClient:
        return className == "IOUserClient";
    }
    return false;
  }

  std::optional<Json> property(const ObjectRef& object, std::string_view name) override {
    auto* entry = entryOf(object);
    if (!entry) return std::nullopt;
    switch (entry->kind) {
      case Entry::Kind::kDevice: {
        auto it = entry->device->properties.find(std::string(name));
        if (it == entry->device->properties.end()) return std::nullopt;
        return *it;
      }
      case Entry::Kind::kInterface:
        if (name == "bInterfaceNumber") return Json(entry->interface.number);
        if (name == "bInterfaceClass") return Json(entry->interface.interfaceClass);
        return std::nullopt;
      case Entry::Kind::kUserClient:
        if (name == "IOUserClientCreator") return Json(entry->name);
        return std::nullopt;
      case Entry::Kind::kDriver:
        return std::nullopt;
    }
    return std::nullopt;
  }

  ReturnCode registryEntryId(const ObjectRef& object, uint64_t* id) override {
    auto* entry = entryOf(object);
    if (!entry || entry->kind != Entry::Kind::kDevice) return kReturnNotFound;
    *id = entry->device->registryId;
    return kReturnSuccess;
  }

  // Quiet once the kernel's generic driver has bound the device and the active configuration
  // shows all its interfaces (the kernel adds them one by one after the device); a device without
  // a configuration needs only the bind. Before the bind the kernel is still probing: a
  // configuration set then is undone by the probe of a device whose port is claimed.
  ReturnCode waitQuiet(const ObjectRef& service, std::chrono::nanoseconds waitTime) override {
    auto* entry = entryOf(service);
    if (!entry || entry->kind != Entry::Kind::kDevice) return kReturnError;
    auto& clock = state_->clock;
    auto deadline = clock.now() + waitTime;
    for (;;) {
      auto now = currentSysfs(*entry->device);
      if (!now) return kReturnNotAttached;
      bool bound = !driverOf(now->syspath).empty();
      if (bound && (now->configuration == 0 ||
                    static_cast<int>(readInterfaces(*now).size()) >= now->interfaceCount)) {
        return kReturnSuccess;
      }
      if (clock.now() >= deadline) return kReturnTimeout;
      clock.sleepFor(kQuietPoll);
    }
  }

  Opened<CaptureHandle> openDevice(const ObjectRef& object, CaptureOption option,
                                   os::SerialQueue queue, InterestHandler handler) override {
    auto* entry = entryOf(object);
    if (!entry || entry->kind != Entry::Kind::kDevice) return {nullptr, "not a device"};
    const auto& device = entry->device;
    // Capturing a hub would take every device behind it off the bus (a mistyped location would
    // cost the keyboard behind it); a VM takes the devices, not the hub.
    if (option == CaptureOption::kDeviceCapture && device->sysfs.deviceClass == kHubClass) {
      return {nullptr, "a hub cannot be captured"};
    }
    uint64_t reservation = nextHandleId++;
    {
      // usbfs itself lets any number of processes open a node; this host lets one capture.
      std::lock_guard lock(state_->mutex);
      if (device->terminated) return {nullptr, "device is gone"};
      if (device->captureHandle != 0) return {nullptr, "exclusive access denied"};
      device->captureHandle = reservation;
    }
    auto release = [&](std::string error) -> Opened<CaptureHandle> {
      std::lock_guard lock(state_->mutex);
      if (device->captureHandle == reservation) device->captureHandle = 0;
      return {nullptr, std::move(error)};
    };
    int error = 0;
    auto fd = openNode(state_, device, &error);
    if (!fd) return release(std::strerror(error));
    os::UniqueFd hub;
    unsigned port = device->sysfs.ports.back();
    if (option == CaptureOption::kDeviceCapture) {
      {
        std::lock_guard lock(state_->mutex);
        auto& parked = state_->parked;
        auto it = std::find_if(parked.begin(), parked.end(), [&](const auto& p) {
          return p.hub == device->hub && p.port == port;
        });
        if (it != parked.end()) {
          hub = std::move(it->hubFd);
          parked.erase(it);
        }
      }
      if (!hub) {
        auto hubNode = parentHubNode(device->sysfs);
        if (!hubNode) return release("the device's hub is gone");
        hub = openPath(*hubNode, O_RDWR, &error);
        if (!hub) return release(std::string("cannot open the hub: ") + std::strerror(error));
        auto claimed = claimPort(hub.get(), port);
        if (claimed.error == EBUSY) return release("exclusive access denied");
        if (!claimed.ok()) return release("cannot claim the port: " + claimed.errorText());
      }
      // Back on a claimed port, the device has no configuration: with the port claimed, its
      // interfaces come up without drivers.
      if (auto now = currentSysfs(*device); now && now->configuration == 0) {
        setConfiguration(fd->get(), firstConfiguration(fd->get()));
      }
      // Each interface leaves its driver and is let go again: with the port claimed no driver
      // comes back, and the interfaces are free for this host's interface handles or the engine.
      // One claimed through usbfs by another process stays with it.
      if (auto now = currentSysfs(*device)) {
        for (const auto& i : readInterfaces(*now)) {
          if (disconnectClaim(fd->get(), i.number).ok()) releaseInterface(fd->get(), i.number);
        }
      }
    }

    if (option == CaptureOption::kDeviceCapture) {
      state_->access.captured(grantOf(device->sysfs, 0));
    }
    return {registerCapture(device, std::move(fd), std::move(hub), port, std::move(queue),
                            std::move(handler)),
            ""};
  }

  // The descriptors must hold this very attachment: the node's descriptor is of its device
  // number (a device that came back while no daemon ran has a new one), the hub's of the hub
  // it is plugged into. The port claim and the interfaces' claims live on them: nothing is
  // claimed again, and the interfaces held stay held.
  Opened<CaptureHandle> adoptDevice(const ObjectRef& object,
                                    std::map<std::string, os::UniqueFd>& kept,
                                    os::SerialQueue queue, InterestHandler handler) override {
    auto* entry = entryOf(object);
    if (!entry || entry->kind != Entry::Kind::kDevice) return {nullptr, "not a device"};
    const auto& device = entry->device;
    auto node = kept.find("device");
    auto port = kept.find("port");
    if (node == kept.end() || port == kept.end()) return {nullptr, "its descriptors were not kept"};
    auto hubNode = parentHubNode(device->sysfs);
    struct stat held {
    }, hub{}, hubNow{};
    if (::fstat(node->second.get(), &held) != 0 || !S_ISCHR(held.st_mode) ||
        held.st_rdev != device->sysfs.devt) {
      return {nullptr, "the device was plugged in again meanwhile"};
    }
    if (!hubNode || ::stat(hubNode->c_str(), &hubNow) != 0 ||
        ::fstat(port->second.get(), &hub) != 0 || hub.st_rdev != hubNow.st_rdev) {
      return {nullptr, "its port claim was not kept"};
    }
    {
      std::lock_guard lock(state_->mutex);
      if (device->terminated) return {nullptr, "device is gone"};
      if (device->captureHandle != 0) return {nullptr, "exclusive access denied"};
    }
    auto fd = std::make_shared<NodeFd>(state_, device, std::move(node->second));
    os::UniqueFd hubFd = std::move(port->second);
    kept.erase("device");
    kept.erase("port");
    NodeGrant captured = grantOf(device->sysfs, 0);
    state_->access.adopt(captured);
    auto handle = registerCapture(device, std::move(fd), std::move(hubFd),
                                  device->sysfs.ports.back(), std::move(queue), std::move(handler));
    for (const auto& grant : state_->access.recorded()) {
      if (grant.uid != 0 && grant.node == captured.node && grant.number == captured.number) {
        handle->adoptGrant(grant);
      }
    }
    return {handle, ""};
  }

  // Through the descriptors themselves: the claims live on the open files, which the service
  // manager may still hold copies of. Ports first, so that the drivers can bind.
  void giveBackKept(std::vector<os::UniqueFd> kept) override {
    std::vector<int> nodes;
    for (auto& fd : kept) {
      struct stat st {};
      if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
      // A device's own node, or the node of the hub a device is plugged into (a root hub is no
      // device of the list, but the parent of those on its ports).
      std::string hub;
      for (const auto& path : listDevices()) {
        auto found = readDevice(path);
        if (!found) continue;
        struct stat parent {};
        auto parentNode = parentHubNode(*found);
        if (parentNode && ::stat(parentNode->c_str(), &parent) == 0 &&
            parent.st_rdev == st.st_rdev) {
          hub = parentOf(found->syspath);
          break;
        }
        if (found->devt == st.st_rdev) {
          if (found->deviceClass == kHubClass) {
            hub = found->syspath;
          } else {
            nodes.push_back(fd.get());
          }
          break;
        }
      }
      if (!hub.empty()) giveBackPorts(std::move(fd), hub);
    }
    for (int fd : nodes) giveBackInterfaces(fd);
  }

  // The kept descriptor must be of the hub at the device's location, and hold the claim of
  // its port (given up and claimed again at once, while nothing is on the port). A device that
  // took the port meanwhile and is not wanted gets its drivers as the parked claim goes.
  void parkKept(std::map<std::string, os::UniqueFd>& kept, uint32_t location,
                const std::shared_ptr<ArrivalNotification>& wanting) override {
    auto port = kept.find("port");
    auto notification = std::dynamic_pointer_cast<UsbfsNotification>(wanting);
    auto path = portPathOf(location);
    if (port == kept.end() || !notification || !path) return;
    auto hub = hubOf(*path);
    struct stat held {};
    if (!hub || ::fstat(port->second.get(), &held) != 0 || !S_ISCHR(held.st_mode) ||
        held.st_rdev != hub->devt) {
      return;
    }
    unsigned number = path->ports.back();
    if (!releasePort(port->second.get(), number).ok()) return;  // not claimed through it
    if (!claimPort(port->second.get(), number).ok()) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->parked.push_back({hub->syspath, number, std::move(port->second), {notification}});
    }
    kept.erase(port);
    settleParkedPorts(state_);
  }

  void leftAlone(const ObjectRef& object, Iterator& matched) override {
    auto* entry = entryOf(object);
    auto* notification = dynamic_cast<UsbfsNotification*>(&matched);
    if (!entry || entry->kind != Entry::Kind::kDevice || !notification) return;
    const auto& device = entry->device;
    {
      std::lock_guard lock(state_->mutex);
      for (auto& p : state_->parked) {
        if (p.hub != device->hub || p.port != device->sysfs.ports.back()) continue;
        std::erase_if(p.wanting, [&](const auto& w) { return w.lock().get() == notification; });
      }
    }
    settleParkedPorts(state_);
  }

  void endTakeBack() override {
    for (const auto& node : state_->access.removeRecorded(stillTheRecordedDevice)) {
      if (std::find(givenBack_.begin(), givenBack_.end(), node) == givenBack_.end()) giveBack(node);
    }
    givenBack_.clear();
  }

  Opened<InterfaceHandle> openInterface(const ObjectRef& object, os::SerialQueue queue,
                                        InterestHandler handler) override {
    auto* entry = entryOf(object);
    if (!entry || entry->kind != Entry::Kind::kInterface) return {nullptr, "not an interface"};
    const auto& device = entry->device;
    std::shared_ptr<NodeFd> fd;
    {
      std::lock_guard lock(state_->mutex);
      if (device->terminated) return {nullptr, "interface is gone"};
      fd = device->captureFd.lock();
    }
    if (!fd || !fd->valid()) {
      int error = 0;
      fd = openNode(state_, device, &error);
      if (!fd) return {nullptr, std::strerror(error)};
    }
    auto claimed = claimInterface(fd->get(), entry->interface.number);
    if (!claimed.ok()) return {nullptr, claimed.errorText()};

    std::optional<std::vector<uint8_t>> configuration;
    std::vector<uint8_t> bytes(65536);
    auto read = readAt(fd->get(), bytes, 0);
    if (read.ok()) {
      bytes.resize(static_cast<size_t>(read.value));
      configuration = findConfiguration(bytes, device->sysfs.configuration);
      if (auto now = currentSysfs(*device))
        configuration = findConfiguration(bytes, now->configuration);
    }
    auto handle =
        std::make_shared<UsbfsInterfaceHandle>(state_, device, std::move(queue), std::move(handler),
                                               entry->interface, fd, std::move(configuration));
    std::lock_guard lock(state_->mutex);
    device->ownClaims.insert(entry->interface.number);
    std::erase_if(state_->handles, [](const auto& w) { return w.expired(); });
    state_->handles.push_back(handle);
    return {handle, ""};
  }

 private:
  // A device that a killed run had captured: the kernel rebinds nothing when the claiming
  // descriptors close, so its interfaces that no driver holds get their host drivers again (one
  // that an engine still has claimed stays with it).
  static void giveBack(const NodeGrant& node) {
    for (const auto& path : listDevices()) {
      auto device = readDevice(path);
      if (!device || device->devt != node.number || device->node != node.node) continue;
      int error = 0;
      auto fd = openPath(device->node, O_RDWR, &error);
      if (!fd) return;
      // Back on a port the run had claimed, it came up unconfigured; configured now, with the
      // port free, its drivers bind.
      if (device->configuration == 0) setConfiguration(fd.get(), firstConfiguration(fd.get()));
      if (auto now = readDevice(path); now && now->devt == node.number) device = now;
      for (const auto& i : readInterfaces(*device)) {
        if (i.driver.empty()) connectInterface(fd.get(), i.number);
      }
      logLine("usb: %@ given back to the host's drivers (captured by a run that was killed)",
              device->node);
      return;
    }
  }

  std::shared_ptr<UsbfsCaptureHandle> registerCapture(const DevicePtr& device,
                                                      std::shared_ptr<NodeFd> fd, os::UniqueFd hub,
                                                      unsigned port, os::SerialQueue queue,
                                                      InterestHandler handler) {
    auto handle = std::make_shared<UsbfsCaptureHandle>(
        state_, device, std::move(queue), std::move(handler), fd, std::move(hub), port,
        [weak = std::weak_ptr<HostState>(state_), events = events_] {
          events.async([weak] {
            if (auto live = weak.lock()) settleParkedPorts(live);
          });
        });
    std::lock_guard lock(state_->mutex);
    device->captureHandle = handle->id();
    device->captureFd = fd;
    std::erase_if(state_->handles, [](const auto& w) { return w.expired(); });
    state_->handles.push_back(handle);
    return handle;
  }

  // A hub's descriptor kept by the run before: the ports it claimed go back to the hub, and a
  // device that came up on one of them unconfigured (plugged in again while no daemon ran) is
  // configured, so that its drivers bind; unless a notification wants it, for which the claim
  // is parked as for a replug while the daemon runs, and its capture takes it over.
  void giveBackPorts(os::UniqueFd hubFd, const std::string& hub) {
    for (const auto& path : listDevices()) {
      auto device = readDevice(path);
      if (!device || parentOf(device->syspath) != hub) continue;
      unsigned port = device->ports.back();
      if (!releasePort(hubFd.get(), port).ok()) continue;  // not claimed through it
      if (device->configuration != 0) continue;
      {
        std::lock_guard lock(state_->mutex);
        auto known = state_->devices.find(device->syspath);
        std::vector<std::weak_ptr<UsbfsNotification>> wanting;
        for (const auto& weak : state_->notifications) {
          auto n = weak.lock();
          if (n && known != state_->devices.end() && propertiesMatch(n->matching, *known->second)) {
            wanting.push_back(n);
          }
        }
        // Claimed again at once: an unconfigured device gets no driver in between.
        if (!wanting.empty() && claimPort(hubFd.get(), port).ok()) {
          state_->parked.push_back({hub, port, std::move(hubFd), std::move(wanting)});
          return;
        }
      }
      int error = 0;
      if (auto fd = openPath(device->node, O_RDWR, &error)) {
        setConfiguration(fd.get(), firstConfiguration(fd.get()));
      }
    }
  }

  // A device's descriptor kept by the run before: the interfaces claimed through it are let go
  // and their host drivers bound again.
  void giveBackInterfaces(int nodeFd) {
    struct stat st {};
    if (::fstat(nodeFd, &st) != 0) return;
    for (const auto& path : listDevices()) {
      auto device = readDevice(path);
      if (!device || device->devt != st.st_rdev) continue;
      for (const auto& i : readInterfaces(*device)) {
        if (releaseInterface(nodeFd, i.number).ok() || i.driver.empty()) {
          connectInterface(nodeFd, i.number);
        }
      }
      logLine("usb: %@ given back to the host's drivers (kept by the last run, not taken back)",
              device->node);
      givenBack_.push_back(grantOf(*device, 0));
      return;
    }
  }

  ObjectRef userClient(const DevicePtr& device, const NodeUser& user) {
    auto child = std::make_shared<Entry>();
    child->kind = Entry::Kind::kUserClient;
    child->device = device;
    child->name = "pid " + std::to_string(user.pid) + ", " + user.name;
    return child;
  }

  // On the events queue.
  void readEvents() {
    std::vector<std::shared_ptr<UsbfsHandle>> terminated;
    for (const auto& event : monitor_->receive()) {
      if (event.devtype == "usb_device" && event.action == "add") {
        added(event.syspath, &terminated);
      } else if (event.action == "remove") {
        removed(event.syspath, &terminated);
      } else {
        refreshAccess(event.syspath);
      }
    }
    for (const auto& h : terminated) UsbfsHandle::post(h, kMessageServiceIsTerminated);
  }

  void added(const std::string& syspath, std::vector<std::shared_ptr<UsbfsHandle>>* terminated) {
    auto found = readDevice(syspath);
    if (!found) return;
    std::vector<Unparked> unparked;
    struct ReleaseAfterUnlock {
      std::vector<Unparked>& list;
      ~ReleaseAfterUnlock() { releaseParked(list); }
    } release{unparked};
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (auto it = s.devices.find(syspath); it != s.devices.end()) {
      if (it->second->sysfs.devnum == found->devnum) return;  // seen by the scan already
      terminate(syspath, terminated);                         // its removal was missed
    }
    auto device = std::make_shared<Device>();
    device->registryId = s.nextRegistryId++;
    device->sysfs = std::move(*found);
    device->properties = propertiesOf(device->sysfs, device->registryId);
    device->hub = parentOf(syspath);
    s.devices[syspath] = device;
    unparked = takeUnwantedPortsLocked(s);
    std::erase_if(s.notifications, [](const auto& w) { return w.expired(); });
    for (const auto& weak : s.notifications) {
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

  // After an event of a device or its interfaces ("bind", "change", ...), which udev may have
  // acted on by rewriting the node's ACL: the captures' entries are put back.
  void refreshAccess(const std::string& syspath) {
    std::vector<std::shared_ptr<UsbfsHandle>> handles;
    {
      std::lock_guard lock(state_->mutex);
      for (const auto& weak : state_->handles) {
        auto h = weak.lock();
        const auto& device = h ? h->device()->sysfs.syspath : std::string();
        if (h && syspath.starts_with(device) &&
            (syspath.size() == device.size() || syspath[device.size()] == '/')) {
          handles.push_back(std::move(h));
        }
      }
    }
    for (const auto& h : handles) h->refreshAccess();
  }

  void removed(const std::string& syspath, std::vector<std::shared_ptr<UsbfsHandle>>* terminated) {
    std::lock_guard lock(state_->mutex);
    terminate(syspath, terminated);
  }

  // Under the lock: the device or interface at the path is gone, with the handles open on it.
  void terminate(const std::string& syspath,
                 std::vector<std::shared_ptr<UsbfsHandle>>* terminated) {
    auto& s = *state_;
    auto it = s.devices.find(syspath);
    if (it != s.devices.end()) it->second->terminated = true;
    std::erase_if(s.handles, [](const auto& w) { return w.expired(); });
    for (const auto& weak : s.handles) {
      auto h = weak.lock();
      if (!h) continue;
      bool onDevice = it != s.devices.end() && h->device() == it->second;
      if (onDevice || h->syspath() == syspath) terminated->push_back(h);
    }
    if (it != s.devices.end()) s.devices.erase(it);
  }
  std::shared_ptr<HostState> state_;
  const NodeUser self_{os::currentProcessId(), ownName()};
  os::SerialQueue events_{"usbfs-events"};
  std::unique_ptr<DeviceMonitor> monitor_;  // read on events_ only
  std::unique_ptr<os::ReadSource> source_;
  // Devices given back through kept descriptors at this start; on the service queue.
  std::vector<NodeGrant> givenBack_;
};

std::unique_ptr<UsbHost> makeUsbfsHost(MonitorSource source, Clock& clock,
                                       std::string runDirectory) {
  return std::make_unique<UsbfsHostImpl>(source, clock, std::move(runDirectory));
}

}  // namespace tavik::usb::host::usbfs
