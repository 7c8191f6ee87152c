/*
 * Keeps a tree of devices, interfaces and user clients behind one mutex and answers registry
 * queries and opens from it. The driving calls alter the tree: attachDescribed builds a device
 * node, lists it and offers it to the notifications, while detach and terminateInterface take
 * nodes out and then post to the handles that were open on them. Callers get references from a
 * search or a notification and pass them back to the query and open calls, which turn them into
 * nodes with nodeOf. An open writes the handle's id and client into the node's state, and the
 * handle's destroy takes them out again.
 */
#include "usb/host/simulated_host.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "usb/host/matching.h"
#include "usb/host/simulated/description.h"
#include "usb/host/simulated/device_model.h"
#include "usb/host/simulated/handles.h"

// The simulated host's face: the driving calls, which read a description or change whole before
// they touch the registry, and the UsbHost calls over the registry and its handles.

namespace tavik::usb::host {

using sim::DeviceDescription;
using sim::DeviceFields;
using sim::DeviceState;
using sim::InterfaceFields;
using sim::InterfaceState;
using sim::Node;
using sim::NodePtr;
using sim::SimulatedCaptureHandle;
using sim::SimulatedHandle;
using sim::SimulatedInterfaceHandle;
using sim::SimulatedNotification;
using sim::TimePoint;

using sim::applyDeviceFields;
using sim::applyInterfaceFields;
using sim::madeBy;
using sim::nodeOf;
using sim::parseDescription;
using sim::parseDeviceFields;
using sim::parseInterfaceFields;
using sim::toDuration;

// The state is shared and not owned outright, because notifications, handles and pipes hold it too
// and may outlive the host.
SimulatedUsbHost::SimulatedUsbHost(Clock& clock) : state_(std::make_shared<State>(clock)) {}
SimulatedUsbHost::~SimulatedUsbHost() = default;

namespace {

// A free location for a device attached without one: the next in the host's sequence that no
// device has and none of `reserved`; nothing when every one is taken.
std::optional<uint32_t> freeLocation(SimulatedUsbHost::State& s,
                                     const std::vector<uint32_t>& reserved) {
  // 65536 tries in steps of 0x10000 cover the whole 32-bit range, so the sequence is gone round
  // exactly once before giving up.
  for (uint32_t tries = 0; tries <= 0xFFFF; ++tries) {
    uint32_t location = s.nextLocation;
    s.nextLocation += 0x10000;
    // Zero is passed over because a description uses it for "no location given".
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
    // Comes before any node is made, so running out of locations adds nothing to the registry.
    auto free = freeLocation(s, reserved);
    if (!free) return {"no location is free"};
    location = *free;
  }
  auto device = s.makeNode(Node::Kind::kDevice, kDeviceClass);
  device->device = std::make_unique<DeviceState>();
  auto& state = *device->device;
  state.name = d.name;
  state.location = location;
  // The device starts out quiet. The scripted fields are applied further down, so this default
  // cannot overwrite them.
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
    // Points back without owning: the device owns its interfaces, and an owning pointer here would
    // keep both alive for good. Users must lock it and cope with null.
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

  // Listed and offered last, when properties and interfaces are filled in, so that a notification
  // is matched against the finished node.
  s.devices.push_back(device);
  s.offerToNotifications(device);
  return {"", location, device->registryId};
}

}  // namespace

SimulatedUsbHost::Attached SimulatedUsbHost::attach(const Json& description) {
  DeviceDescription d;
  Attached result;
  // Parsing needs no shared state, so it is done before the lock is taken.
  if (!parseDescription(description, &d, &result.error)) return result;
  std::lock_guard lock(state_->mutex);
  // Only a location the description names can clash; with zero, attachDescribed picks a free one.
  if (d.location != 0 && state_->findDevice(d.location)) {
    return {"a device is attached at that location already"};
  }
  return attachDescribed(*state_, d, {});
}

std::string SimulatedUsbHost::attachAll(const Json& descriptions) {
  if (!descriptions.is_array()) return "the devices are a list";
  std::vector<DeviceDescription> devices(descriptions.size());
  std::string error;
  // The first pass only parses, the second only checks locations, and the third attaches. A bad
  // description or a clash at the end of the list is thus found before the first device goes in.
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
    // Catches a clash with an attached device as well as two entries of this list naming the same
    // location.
    if (state_->findDevice(location) ||
        std::find(reserved.begin(), reserved.end(), location) != reserved.end()) {
      return "device " + std::to_string(k) + ": a device is attached at that location already";
    }
    reserved.push_back(location);
  }
  for (size_t k = 0; k < devices.size(); ++k) {
    // Passing the reserved locations keeps an automatic choice off one that a later entry names.
    // If the next in sequence is 0x20000 and the second device asks for it, a first device without
    // a location gets 0x30000.
    auto attached = attachDescribed(*state_, devices[k], reserved);
    if (!attached.error.empty()) return "device " + std::to_string(k) + ": " + attached.error;
  }
  return "";
}

std::string SimulatedUsbHost::detach(uint32_t location) {
  // Declared outside the locked block on purpose. Dropping the last reference to a handle runs its
  // destructor, which takes the same mutex and would deadlock if the list were cleared under the
  // lock.
  std::vector<std::shared_ptr<SimulatedHandle>> handles;
  {
    std::lock_guard lock(state_->mutex);
    auto device = state_->findDevice(location);
    if (!device) return "no device at that location";
    // Terminating collects the handles to be told. References that callers still hold keep the
    // node itself in being after it leaves the list.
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
    // Copied before the erase, which invalidates the iterator; terminate needs the node
    // afterwards. The device and its other interfaces stay attached.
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
  // An "interface" key turns the change into one for that interface; without it the change is for
  // the device.
  auto number = behaviour.find("interface");
  if (number != behaviour.end()) {
    for (const auto& node : device->device->interfaces) {
      // Compares a JSON value with a number, so the text "0" does not match interface 0 and ends
      // in "no such interface".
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
  // Nothing stops one pid from having several clients; each call adds another.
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
  // Stays in force until it is set again; kReturnSuccess brings back normal searches.
  // getMatchingService does not consult it.
  state_->enumerationResult = result;
}

void SimulatedUsbHost::scriptNotificationResult(ReturnCode result) {
  std::lock_guard lock(state_->mutex);
  state_->notificationResult = result;
}

Json SimulatedUsbHost::tree() const {
  // Held for the whole walk, so the result shows one moment and not a mixture of changes.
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
    // Tested first because [] on a missing key would add a null serial to the node, and property()
    // would then report it. A device without a serial has no such key in the result.
    if (node->properties.contains("USB Serial Number")) {
      device["serial"] = node->properties["USB Serial Number"];
    }
    // A copy, so that the host's own client can be listed with the others without joining
    // userClients, where closeUserClient would find it.
    std::vector<NodePtr> clients = d.userClients;
    if (d.ownClient) clients.push_back(d.ownClient);
    device["userClients"] = clientsOf(clients);
    Json interfaces = Json::array();
    for (const auto& inode : d.interfaces) {
      const auto& i = *inode->interface;
      Json drivers = Json::array();
      // The driver nodes stay in the interface while a capture has them detached; they are only
      // left out here, and show again once the device is given back.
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
  // Read without the state's lock: the counter is atomic.
  return state_->references->load();
}

size_t SimulatedUsbHost::trackedObjects() const {
  std::lock_guard lock(state_->mutex);
  return state_->notifications.size() + state_->handles.size();
}

ReturnCode SimulatedUsbHost::getMatchingServices(const Json& matching,
                                                 std::unique_ptr<Iterator>* services) {
  std::lock_guard lock(state_->mutex);
  // A scripted failure returns before services is written. A search that finds nothing is still a
  // success, with an empty iterator.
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
  // Unlike getMatchingServices, this looks at interfaces too. Devices go in the order of
  // attachment, each one before its own interfaces, and the first match wins.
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
  // The scripted result comes before the check of the type, so it is returned for an unsupported
  // type as well.
  if (state_->notificationResult != kReturnSuccess) return state_->notificationResult;
  if (type != kFirstMatchNotification) return kReturnError;
  auto n =
      std::make_shared<SimulatedNotification>(state_, matching, port.queue(), std::move(callback));
  // Devices already present are queued without a callback, and the notification starts unarmed.
  // With two attached, the caller must call next() three times, the last giving null, before a new
  // arrival calls back.
  for (const auto& d : state_->devices) {
    if (state_->matches(matching, *d)) n->pending.push_back(d);
  }
  // Done under the same lock as the scan, so a device attached meanwhile can be neither missed nor
  // queued twice.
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
  // An unknown plane gives null, whereas an entry without children gives an iterator that is
  // empty.
  if (!node || plane != kServicePlane) return nullptr;
  std::lock_guard lock(state_->mutex);
  std::vector<ObjectRef> children;
  // Gathered here under the lock, so later changes to the tree do not disturb a caller that is
  // still iterating.
  for (auto& child : state_->childrenOf(*node)) children.push_back(state_->refTo(child));
  return std::make_unique<ListIterator>(std::move(children));
}

bool SimulatedUsbHost::conformsTo(const ObjectRef& object, std::string_view className) {
  auto node = nodeOf(object);
  // Compares the exact class name; no parent classes are considered.
  return node && node->className == className;
}

ObjectRef SimulatedUsbHost::userClientOf(const ObjectRef& device, int32_t pid) {
  auto node = nodeOf(device);
  if (!node || !node->device) return nullptr;
  std::lock_guard lock(state_->mutex);
  for (const auto& child : state_->childrenOf(*node)) {
    // The kind is checked first because a device's children include more than user clients. The
    // first client of the pid is returned.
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
  // Returns a copy, which stays usable after the unlock. A property that is absent gives nullopt,
  // which differs from one that holds a JSON null.
  return *it;
}

ReturnCode SimulatedUsbHost::registryEntryId(const ObjectRef& entry, uint64_t* id) {
  auto node = nodeOf(entry);
  // Termination is not checked, so a reference kept past a detach still yields its id.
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
    // Read once, so a change to the busy time during the sleep has no effect on this call.
    busyUntil = node->device->busyUntil;
  }
  if (busyUntil <= start) return kReturnSuccess;
  // Sleeps no longer than the caller allows, without the lock. With 5 seconds of busy time left, a
  // waitTime of 2 sleeps 2 and times out, while 10 sleeps 5 and succeeds.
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
  // Numbers the attempts from 0 and counts failed ones too, but not those on a device that is
  // gone.
  size_t attempt = static_cast<size_t>(d.opens++);
  // One entry per attempt, the last repeating; an entry with text is a failure. A list of one
  // error and one empty entry fails the first open and lets the later ones pass this step. The
  // list must not be empty, since size() - 1 would wrap round.
  const auto& result = d.openResults[std::min(attempt, d.openResults.size() - 1)];
  if (result) return {nullptr, *result};
  // Checked after the script, so an open refused for exclusivity still uses up an attempt.
  if (d.captureHandle != 0) return {nullptr, "exclusive access denied"};

  auto handle =
      std::make_shared<SimulatedCaptureHandle>(state_, node, std::move(queue), std::move(handler));
  // The id marks this handle as the holder; its grantAccess and destroy compare against it.
  d.captureHandle = handle->id();
  d.ownClient = state_->makeClient(static_cast<int32_t>(::getpid()), "tavik-usb-helper");
  if (option == CaptureOption::kDeviceCapture) {
    // Indexed by the same attempt number as the results, so failed opens use up delays as well: if
    // attempt 0 fails, the first successful open takes the second delay. An empty entry sets no
    // detach time, and the drivers stay.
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
  // Unlike a device's results, this error is not counted by attempt: it meets every open while it
  // is set.
  if (i.openError) return {nullptr, *i.openError};
  auto client = state_->makeClient(static_cast<int32_t>(::getpid()), "tavik-usb-helper");
  auto handle = std::make_shared<SimulatedInterfaceHandle>(state_, node, std::move(queue),
                                                           std::move(handler), client);
  // Nothing here is exclusive. Several handles may be open on one interface, each with its own
  // client, and destroy removes just its own pair.
  i.handles.push_back(handle->id());
  i.handleClients.push_back(client);
  state_->keep(handle);
  return {handle, ""};
}

}  // namespace tavik::usb::host
