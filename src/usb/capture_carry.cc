#include "usb/capture_carry.h"

#include <optional>
#include <set>

#include "core/log.h"
#include "os/fd_store.h"
#include "usb/capture.h"
#include "usb/device_lookup.h"
#include "usb/interface_hold.h"
#include "usb/owner_liveness.h"
#include "usb/release.h"

namespace tavik::usb {
namespace {

constexpr std::string_view kCaptureNamePart = "usb.";
constexpr const char* kKept[] = {"device", "port"};

// A whole number from 0 up, however the value holds it.
std::optional<uint64_t> unsignedOf(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<uint64_t>();
  return std::nullopt;
}

std::optional<std::string> textOf(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const Json& listOf(const Json& usb, const char* key) {
  static const Json kNone = Json::array();
  auto it = usb.find(key);
  return it != usb.end() && it->is_array() ? *it : kNone;
}

// A standing request of the record, with its key; none when a member is missing or of the
// wrong type, or the key is not the one its ids make.
std::optional<std::pair<std::string, CaptureRequestRecord>> readRequest(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto key = textOf(entry, "key");
  auto serial = textOf(entry, "serial");
  auto pid = unsignedOf(entry, "pid");
  auto requester = unsignedOf(entry, "requester");
  auto vendor = entry.find("vendorId");
  auto product = entry.find("productId");
  if (!key || !serial || !pid || *pid > INT32_MAX || !requester || *requester > UINT32_MAX ||
      vendor == entry.end() || !vendor->is_number() || product == entry.end() ||
      !product->is_number()) {
    return std::nullopt;
  }
  CaptureRequestRecord record{.vendorId = *vendor,
                              .productId = *product,
                              .serial = *serial,
                              .pid = static_cast<int64_t>(*pid),
                              .requester = static_cast<uint32_t>(*requester)};
  if (deviceKey(record) != *key) return std::nullopt;
  return std::pair{*key, std::move(record)};
}

std::optional<std::pair<std::string, OwnerRecord>> readOwner(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto key = textOf(entry, "key");
  auto owner = textOf(entry, "owner");
  auto pid = unsignedOf(entry, "pid");
  auto start = unsignedOf(entry, "start");
  auto requester = unsignedOf(entry, "requester");
  if (!key || !owner || owner->empty() || !pid || *pid < 1 || *pid > INT32_MAX || !start ||
      !requester || *requester > UINT32_MAX) {
    return std::nullopt;
  }
  return std::pair{*key, OwnerRecord{.owner = *owner,
                                     .pid = static_cast<int64_t>(*pid),
                                     .start = *start,
                                     .requester = static_cast<uint32_t>(*requester)}};
}

// The first value that a list of the captures part names twice, with what it is.
std::optional<std::string> repeatedIn(const Json& usb) {
  struct List {
    const char* name;
    const char* member;  // of each entry; none for a list of keys
    const char* what;
  };
  const List lists[] = {
      {"requests", "key", "the standing request "}, {"owners", "key", "the owner of "},
      {"captured", "key", "the capture "},          {"captured", "location", "the location "},
      {"lost", nullptr, "the lost key "},           {"held", nullptr, "the held key "}};
  for (const auto& list : lists) {
    std::set<std::string> seen;
    for (const Json& entry : listOf(usb, list.name)) {
      const Json* value = &entry;
      if (list.member) {
        if (!entry.is_object() || !entry.contains(list.member)) continue;
        value = &entry[list.member];
      }
      std::string text = value->is_string() ? value->get<std::string>() : valueText(*value);
      if (!seen.insert(text).second) return std::string("it names ") + list.what + text + " twice";
    }
  }
  return std::nullopt;
}

}  // namespace

StateRecord refuseRepeatedCaptures(StateRecord record) {
  if (record.found != StateRecord::Found::kTaken) return record;
  auto usb = record.members.find("usb");
  if (usb == record.members.end() || !usb->is_object()) return record;
  if (auto repeated = repeatedIn(*usb)) {
    record.found = StateRecord::Found::kRefused;
    record.reason = std::move(*repeated);
    record.members = Json();
  }
  return record;
}

std::string storedCaptureName(uint32_t location, std::string_view what) {
  return std::string(os::kStoredNamePrefix) + std::string(kCaptureNamePart) +
         std::to_string(location) + "." + std::string(what);
}

bool isStoredCaptureName(std::string_view name) {
  return name.starts_with(std::string(os::kStoredNamePrefix) + std::string(kCaptureNamePart));
}

CaptureCarry::CaptureCarry(UsbContext& context, std::function<void()> recordChanged)
    : context_(context), recordChanged_(std::move(recordChanged)) {
  context_.changed = [this](const std::string& key, const host::ObjectRef* device) {
    changed(key, device);
  };
}

void CaptureCarry::changed(const std::string& key, const host::ObjectRef* device) {
  if (holding_) return;
  if (device != nullptr) {
    uint32_t location = 0;
    if (auto value = context_.host.property(*device, "locationID")) {
      location = numberAsUint32(*value);
    }
    if (auto it = locations_.find(key); it != locations_.end() && it->second != location) {
      forgetDescriptors(key);  // captured again, elsewhere
    }
    locations_[key] = location;
  }
  if (context_.registry.capturedDevices.contains(key)) {
    storeDescriptors(key);
  } else {
    forgetDescriptors(key);
    locations_.erase(key);
  }
  recordChanged_();
}

void CaptureCarry::storeDescriptors(const std::string& key) {
  auto location = locations_.find(key);
  auto handle = context_.registry.capturedDevices.find(key);
  if (location == locations_.end() || handle == context_.registry.capturedDevices.end() ||
      !handle->second) {
    return;
  }
  auto& names = stored_[key];
  for (const auto& kept : handle->second->keptDescriptors()) {
    std::string name = storedCaptureName(location->second, kept.what);
    if (names.contains(name) && names[name] == kept.fd) continue;
    if (names.contains(name)) os::forgetStoredDescriptor(name);
    names[name] = kept.fd;
    os::storeDescriptor(name, kept.fd);
  }
}

void CaptureCarry::forgetDescriptors(const std::string& key) {
  auto it = stored_.find(key);
  if (it == stored_.end()) return;
  for (const auto& [name, fd] : it->second) os::forgetStoredDescriptor(name);
  stored_.erase(it);
}

Json CaptureCarry::record() const {
  const CaptureRegistry& registry = context_.registry;
  Json requests = Json::array(), owners = Json::array(), captured = Json::array();
  for (const auto& [key, r] : registry.standingCaptureRequests) {
    requests.push_back({{"key", key},
                        {"vendorId", r.vendorId},
                        {"productId", r.productId},
                        {"serial", r.serial},
                        {"pid", r.pid},
                        {"requester", r.requester}});
  }
  for (const auto& [key, o] : registry.captureOwners) {
    owners.push_back({{"key", key},
                      {"owner", o.owner},
                      {"pid", o.pid},
                      {"start", o.start},
                      {"requester", o.requester}});
  }
  for (const auto& [key, handle] : registry.capturedDevices) {
    auto location = locations_.find(key);
    if (location == locations_.end()) continue;
    captured.push_back({{"key", key}, {"location", location->second}});
  }
  return {{"requests", std::move(requests)},
          {"owners", std::move(owners)},
          {"captured", std::move(captured)},
          {"lost", registry.lostView()},
          {"held", registry.heldView()}};
}

size_t CaptureCarry::hold() {
  TAVIK_ASSERT_ON_QUEUE(context_.queue);
  // The record as it stands now is the one the next run takes: a handoff that still comes
  // before the exit is not written, and the next run holds those interfaces again.
  recordChanged_();
  holding_ = true;
  const CaptureRegistry& registry = context_.registry;
  std::set<std::string> keys;
  for (const auto& entry : registry.capturedDevices) keys.insert(entry.first);
  for (const auto& entry : registry.standingCaptureRequests) keys.insert(entry.first);
  for (const auto& entry : registry.captureOwners) keys.insert(entry.first);
  return keys.size();
}

size_t CaptureCarry::takeBack(const Json& usb, std::map<std::string, os::UniqueFd>& stored) {
  TAVIK_ASSERT_ON_QUEUE(context_.queue);
  if (!usb.is_object()) return 0;  // a record of a run that captured nothing
  CaptureRegistry& registry = context_.registry;
  bool unreadable = false;
  for (const Json& entry : listOf(usb, "requests")) {
    auto request = readRequest(entry);
    if (!request) {
      unreadable = true;
      continue;
    }
    registry.standingCaptureRequests[request->first] = std::move(request->second);
  }
  for (const Json& entry : listOf(usb, "owners")) {
    auto owner = readOwner(entry);
    // A key is never both standing and owned.
    if (!owner || registry.standingCaptureRequests.contains(owner->first)) {
      unreadable = true;
      continue;
    }
    registry.captureOwners[owner->first] = std::move(owner->second);
  }
  if (unreadable) logLine("usb: a carried capture could not be read; not taken back");
  std::set<std::string> held;
  for (const Json& key : listOf(usb, "held")) {
    if (key.is_string()) held.insert(key.get<std::string>());
  }

  // Standing requests wait for their devices again, armed before any capture is taken back: a
  // device that came back anew meanwhile keeps its port claim for the capture below.
  std::vector<std::string> standingKeys;
  for (const auto& entry : registry.standingCaptureRequests) standingKeys.push_back(entry.first);
  for (const auto& key : standingKeys) {
    const CaptureRequestRecord& record = registry.standingCaptureRequests[key];
    if (host::ReturnCode result = armArrivalNotification(context_, key, record);
        result != host::kReturnSuccess) {
      logLine("%@: capture request dropped (notification failed: 0x%x)", key, result);
      registry.standingCaptureRequests.erase(key);
    }
  }

  size_t taken = 0;
  for (const Json& entry : listOf(usb, "captured")) {
    auto key = entry.is_object() ? textOf(entry, "key") : std::nullopt;
    auto location = entry.is_object() ? unsignedOf(entry, "location") : std::nullopt;
    if (!key || !location || *location == 0 || *location > UINT32_MAX) continue;
    auto standing = registry.standingCaptureRequests.find(*key);
    bool owned = registry.captureOwners.contains(*key);
    if (standing == registry.standingCaptureRequests.end() && !owned) continue;

    std::map<std::string, os::UniqueFd> kept;
    for (const char* what : kKept) {
      auto it = stored.find(storedCaptureName(static_cast<uint32_t>(*location), what));
      if (it == stored.end()) continue;
      kept[what] = std::move(it->second);
      stored.erase(it);
    }
    // The device at its location, and for a standing request one it still matches.
    Json matching = standing != registry.standingCaptureRequests.end()
                        ? matchingDictionary(standing->second)
                        : Json(host::serviceMatching(host::kDeviceClass));
    matching["locationID"] = *location;
    host::ObjectRef service = context_.host.getMatchingService(matching);
    std::string why;
    if (!service) {
      why = "device is gone";
    } else if (auto adopted = adoptCapture(context_, *key, service, kept); !adopted.handle) {
      why = adopted.error.empty() ? "capture failed" : adopted.error;
    }
    for (const auto& [what, fd] : kept) {
      os::forgetStoredDescriptor(storedCaptureName(static_cast<uint32_t>(*location), what));
    }
    // A device still away keeps its port claim for the standing request, as when it goes away
    // while the daemon runs: it comes back with no host driver in between.
    if (!service && standing != registry.standingCaptureRequests.end()) {
      if (auto n = registry.arrivalNotifications.find(*key);
          n != registry.arrivalNotifications.end()) {
        context_.host.parkKept(kept, static_cast<uint32_t>(*location), n->second);
      }
    }
    // What was not taken goes back to the host at once: a standing request may capture the
    // device again below, with its port's claim when the host parks it for that.
    std::vector<os::UniqueFd> rest;
    for (auto& [what, fd] : kept) rest.push_back(std::move(fd));
    if (!rest.empty()) context_.host.giveBackKept(std::move(rest));
    if (!why.empty()) {
      // Ended as its termination ends it: a standing request waits for the device (or captures
      // it again below, when it is back), an exact capture stays owned.
      logLine("%@: capture not taken back (%@)", *key, why);
      logLine("%@ terminated; %@", *key, owned ? "released" : "waiting for it to come back");
      continue;
    }
    bool holding = held.contains(*key);
    if (holding) holdInterfaces(context_, *key, service, HoldKind::kTakenBack);
    int64_t enginePid = owned ? 0 : standing->second.pid;
    if (registry.heldInterfaces.contains(*key) && enginePid > 0) {
      startHandoffWatch(context_, *key, service, static_cast<int32_t>(enginePid));
    }
    logLine("%@: capture taken back from the last run%@", *key,
            registry.heldInterfaces.contains(*key) ? ", interfaces held" : "");
    context_.noteChange(*key, &service);
    ++taken;
  }

  // The first pass of each standing request: a device that is back, or came back anew, is
  // captured again now.
  for (const auto& key : standingKeys) {
    auto notification = registry.arrivalNotifications.find(key);
    if (notification == registry.arrivalNotifications.end()) continue;
    auto keepAlive = notification->second;
    handleArrivals(context_, key, *keepAlive);
  }
  // Owners are watched again; one that exited meanwhile releases its devices now.
  std::vector<OwnerRecord> owners;
  for (const auto& entry : registry.captureOwners) owners.push_back(entry.second);
  for (const auto& owner : owners) {
    bool stillOwns = false;
    for (const auto& [key, record] : registry.captureOwners) {
      if (ownerKey(record) == ownerKey(owner)) stillOwns = true;
    }
    if (stillOwns) watchOwner(context_, owner);
  }
  return taken;
}

}  // namespace tavik::usb
