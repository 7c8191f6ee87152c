#include "usb/release.h"

#include <optional>

#include "core/log.h"
#include "os/sources.h"
#include "usb/capture.h"
#include "usb/owner_liveness.h"

namespace tavik::usb {
namespace {

// The state of one handoff watch, shared by its tick and cancel handlers.
struct HandoffWatch {
  std::string key;
  host::ObjectRef device;  // the watch's own reference, dropped by the cancel handler
  int32_t enginePid = 0;
  int32_t ticks = 0;
};

void tick(UsbContext& context, HandoffWatch& watch) {
  const std::string key = watch.key;  // handing off ends this watch and its state
  // The interfaces may have gone by another path, and then there is nothing to hand off or log.
  if (!context.registry.heldInterfaces.contains(key)) {
    cancelHandoffWatch(context, key);
    return;
  }
  if (deviceOpenBy(context.host, watch.device, watch.enginePid)) {
    logLine("%@: pid %d has the device open", key, watch.enginePid);
    handOff(context, key);
    return;
  }
  // The count rises only after a check that found no client: with 500 ticks of 20 ms, the 500th
  // such check hands off.
  if (++watch.ticks < context.timings.handoffTicks) return;
  logLine("%@: pid %d did not open the device in 10 s", key, watch.enginePid);
  handOff(context, key);
}

}  // namespace

void releaseDevice(UsbContext& context, const std::string& key) {
  TAVIK_ASSERT_ON_QUEUE(context.queue);
  auto& registry = context.registry;
  std::optional<std::string> owner;
  if (auto it = registry.captureOwners.find(key); it != registry.captureOwners.end()) {
    owner = ownerKey(it->second);
  }
  registry.captureOwners.erase(key);
  removeOwnerWatcher(context, owner);
  registry.standingCaptureRequests.erase(key);
  registry.removeArrivalNotification(key);
  handOff(context, key);
  if (auto it = registry.capturedDevices.find(key); it != registry.capturedDevices.end()) {
    auto handle = std::move(it->second);
    registry.capturedDevices.erase(it);
    if (handle) handle->destroy();
  }
  context.noteChange(key);
}

namespace {

// Cancels the key's handoff watch and ends its hold, destroying the handles held; the number
// of them, or none when nothing was held.
std::optional<size_t> endHold(UsbContext& context, const std::string& key) {
  cancelHandoffWatch(context, key);
  auto& held = context.registry.heldInterfaces;
  auto it = held.find(key);
  if (it == held.end()) return std::nullopt;
  auto list = std::move(it->second);
  held.erase(it);
  for (const auto& handle : list.handles) handle->destroy();
  return list.handles.size();
}

}  // namespace

void handOff(UsbContext& context, const std::string& key) {
  TAVIK_ASSERT_ON_QUEUE(context.queue);
  auto handedOff = endHold(context, key);
  if (!handedOff) return;
  logLine("%@ handed off (%lu interfaces)", key, *handedOff);
  context.noteChange(key);
}

void dropHold(UsbContext& context, const std::string& key) {
  TAVIK_ASSERT_ON_QUEUE(context.queue);
  if (endHold(context, key)) context.noteChange(key);
}

void startHandoffWatch(UsbContext& context, const std::string& key, const host::ObjectRef& device,
                       int32_t enginePid) {
  TAVIK_ASSERT_ON_QUEUE(context.queue);
  cancelHandoffWatch(context, key);
  auto watch = std::make_shared<HandoffWatch>();
  watch->key = key;
  watch->device = context.host.retain(device);
  watch->enginePid = enginePid;
  auto timer = std::make_shared<os::TimerSource>(
      context.queue, context.timings.handoffInterval, context.timings.handoffLeeway,
      [weak = context.weak_from_this(), watch] {
        if (auto live = weak.lock()) tick(*live, *watch);
      },
      [watch] { watch->device.reset(); });
  context.registry.handoffTimers[key] = timer;
  timer->resume();
}

void cancelHandoffWatch(UsbContext& context, const std::string& key) {
  auto& timers = context.registry.handoffTimers;
  auto it = timers.find(key);
  if (it == timers.end()) return;
  auto timer = std::move(it->second);
  timers.erase(it);
  timer->cancel();
}

bool deviceOpenBy(host::UsbHost& host, const host::ObjectRef& device, int32_t pid) {
  auto client = host.userClientOf(device, pid);
  return client && creatorPid(host, client) == pid;
}

}  // namespace tavik::usb
