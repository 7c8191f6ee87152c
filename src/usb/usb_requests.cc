/*
 * Answers JSON requests that capture, release or hand off USB devices. handle() reduces a request
 * to a device key, checks ids and ownership against the shared registry, and passes the work on to
 * the release or capture functions. A plain capture leaves a standing request and an arrival
 * notification, so the device is taken again when it returns; an exact capture ties the device at
 * one location to a named, watched owner process instead. handle() must run on the context's
 * queue.
 */
#include "usb/usb_requests.h"

#include <cstdio>
#include <limits>
#include <optional>

#include "os/process_info.h"
#include "usb/capture.h"
#include "usb/device_access.h"
#include "usb/device_lookup.h"
#include "usb/owner_liveness.h"
#include "usb/release.h"

namespace tavik::usb {
namespace {

bool isNumber(const Json& request, const char* name) {
  auto it = request.find(name);
  return it != request.end() && it->is_number();
}

// The request's "pid" as a process id: a number whose whole part is 1 to 2147483647. Any other
// number names no process at all; narrowing it into range would name another one (4294967297
// would become 1, init).
std::optional<int32_t> requestPid(const Json& request) {
  auto it = request.find("pid");
  if (it == request.end() || !it->is_number()) return std::nullopt;
  int64_t pid = numberAsInt64(*it);
  if (pid < 1 || pid > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(pid);
}

// The length of UTF-8 text in UTF-16 code units: one per character, two above U+FFFF.
size_t utf16Length(const std::string& text) {
  // Continuation bytes (10xxxxxx) add nothing, lead bytes from 0xF0 up add two and other bytes
  // one: "aé" followed by U+1F600 is 1 + 1 + 2 = 4 units from 7 bytes.
  size_t units = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0) == 0x80) continue;
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

Json okReply() {
  return Json{{"ok", true}};
}
Json alreadyReply() {
  return Json{{"already", true}, {"ok", true}};
}

}  // namespace

UsbRequests::UsbRequests(CaptureRegistry& registry, host::UsbHost& host,
                         host::NotificationPort& port, UsbTimings timings, host::Clock& clock)
    : context_(std::make_shared<UsbContext>(registry, host, port, clock, timings)) {}

void UsbRequests::followConsole(os::ConsoleUser& console, std::chrono::nanoseconds interval) {
  auto set = [&] { context_->console = &console; };
  // A sync onto the serial queue from itself would wait for itself forever, hence the direct call
  // when already there.
  context_->queue.isCurrent() ? set() : context_->queue.sync(set);
  consoleWatch_ = std::make_unique<os::TimerSource>(context_->queue, interval, interval / 10,
                                                    [weak = std::weak_ptr<UsbContext>(context_)] {
                                                      // The timer holds the context only weakly, so a tick
                                                      // that comes after the context is gone does nothing.
                                                      if (auto live = weak.lock())
                                                        usb::followConsole(*live);
                                                    });
  consoleWatch_->resume();
}

Json UsbRequests::handle(const Json& request, uint32_t requester) {
  auto& context = *context_;
  TAVIK_ASSERT_ON_QUEUE(context.queue);
  auto& registry = context.registry;
  if (!isNumber(request, "vendorId") || !isNumber(request, "productId")) {
    return errorReply("bad ids");
  }
  std::string key = deviceKey(request);
  auto opField = request.find("op");
  std::string op = opField != request.end() && opField->is_string() ? opField->get<std::string>()
                                                                    : std::string();

  if (op == "releaseExact" || op == "handoffExact") {
    auto owner = request.find("owner");
    auto record = registry.captureOwners.find(key);
    // The name must equal the recorded owner's; whether that process still runs is not asked here.
    // The end test has to come before the record is dereferenced.
    if (owner == request.end() || !owner->is_string() || record == registry.captureOwners.end() ||
        record->second.owner != owner->get_ref<const std::string&>()) {
      return errorReply("capture owner mismatch");
    }
    op == "releaseExact" ? releaseDevice(context, key) : handOff(context, key);
    return okReply();
  }
  if (op == "release" || op == "handoff") {
    auto record = registry.captureOwners.find(key);
    // These two ops carry no proof of ownership, so they pass only when the key has no owner
    // record or its owner has exited.
    if (record != registry.captureOwners.end() && !ownerExited(record->second)) {
      return errorReply("capture owned by live engine");
    }
    op == "release" ? releaseDevice(context, key) : handOff(context, key);
    return okReply();
  }
  if (op == "captureExact") return captureExact(request, key, requester);
  if (op == "capture") return capture(request, key, requester);
  return errorReply("unknown op");
}

Json UsbRequests::captureExact(const Json& request, const std::string& key, uint32_t requester) {
  auto& context = *context_;
  auto& registry = context.registry;
  if (!isNumber(request, "location") || numberAsUint32(request["location"]) == 0) {
    return errorReply("exact location required");
  }
  // An exited owner is cleaned up first; otherwise its leftover record would make the next test
  // answer "already".
  if (auto it = registry.captureOwners.find(key);
      it != registry.captureOwners.end() && ownerExited(it->second)) {
    handleOwnerExit(context, ownerKey(it->second));
  }
  if (registry.standingCaptureRequests.contains(key) || registry.capturedDevices.contains(key) ||
      registry.captureOwners.contains(key)) {
    return alreadyReply();
  }
  auto owner = request.find("owner");
  auto pid = requestPid(request);
  if (owner == request.end() || !owner->is_string() ||
      utf16Length(owner->get_ref<const std::string&>()) < 1 ||
      utf16Length(owner->get_ref<const std::string&>()) > 128 || !pid) {
    return errorReply("capture owner required");
  }

  auto found = findExactDevice(context.host, request);
  if (!found.service) return errorReply(found.error);

  OwnerRecord record;
  record.owner = owner->get<std::string>();
  record.pid = *pid;
  // Process ids are reused, so the start time is kept beside the pid to tell the owner from a
  // later process with the same number.
  record.start = os::processStartTime(*pid);
  record.requester = requester;
  registry.captureOwners[key] = record;
  // The record must be stored before the watch starts: an owner that is already gone is cleaned up
  // within this call, and the record missing below is how that shows.
  watchOwner(context, record);
  if (!registry.captureOwners.contains(key)) return errorReply("capture owner exited");

  auto failure = captureDevice(context, key, found.service, CaptureKind::kInitial);
  found.service.reset();
  if (failure) {
    // The owner was recorded and watched before the attempt, so a failed capture has to undo both.
    releaseDevice(context, key);
    return errorReply(*failure);
  }
  return okReply();
}

Json UsbRequests::capture(const Json& request, const std::string& key, uint32_t requester) {
  auto& context = *context_;
  auto& registry = context.registry;
  if (registry.capturedDevices.contains(key) || registry.captureOwners.contains(key)) {
    return alreadyReply();
  }
  CaptureRequestRecord record;
  record.vendorId = request["vendorId"];
  record.productId = request["productId"];
  if (auto serial = request.find("serial"); serial != request.end() && serial->is_string()) {
    record.serial = serial->get<std::string>();
  }
  record.pid = requestPid(request).value_or(0);
  record.requester = requester;
  registry.standingCaptureRequests[key] = record;

  // A lost device passes the test above, since its standing request alone does not count as held.
  // Its notification is still armed, so no first pass runs and the request ends below as "device
  // not found".
  if (!registry.arrivalNotifications.contains(key)) {
    host::ReturnCode result = armArrivalNotification(context, key, record);
    if (result != host::kReturnSuccess) {
      registry.standingCaptureRequests.erase(key);
      char text[64];
      std::snprintf(text, sizeof text, "notification failed: 0x%x", result);
      return errorReply(text);
    }
    registry.armingSet.insert(key);
    // Goes through the matching devices already attached, so that a present one is captured before
    // the reply; the key is in armingSet just for this pass.
    handleArrivals(context, key, *registry.arrivalNotifications[key]);
    registry.armingSet.erase(key);
  }

  // Success is read from the registry: the pass may have met no device, or only ones that could
  // not be captured.
  if (registry.capturedDevices.contains(key)) return okReply();
  registry.standingCaptureRequests.erase(key);
  registry.removeArrivalNotification(key);
  // A lost device keeps the hold of its last capture (emptied by its termination) and its
  // handoff watch while its request stands; with the request gone, so are they: nothing may
  // run out later for a key that nobody holds.
  dropHold(context, key);
  return errorReply("device not found");
}

}  // namespace tavik::usb
