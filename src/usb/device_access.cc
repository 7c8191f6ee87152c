/*
 * Works out which uid may open each captured device and tells the device's handle only when that
 * differs from the uid last granted. giveAccess compares accessHolder's answer with
 * context.accessHolders, and followConsole repeats this for the whole registry.
 */
#include "usb/device_access.h"

#include <vector>

#include "core/log.h"

namespace tavik::usb {
namespace {

// The uid whose request made the capture: of the standing request or the owner record.
uint32_t requesterOf(const CaptureRegistry& registry, const std::string& key) {
  if (auto it = registry.standingCaptureRequests.find(key);
      it != registry.standingCaptureRequests.end()) {
    return it->second.requester;
  }
  if (auto owner = registry.captureOwners.find(key); owner != registry.captureOwners.end()) {
    return owner->second.requester;
  }
  return 0;
}

}  // namespace

uint32_t accessHolder(UsbContext& context, uint32_t requester) {
  if (!context.console) return requester;
  uint32_t atConsole = context.console->consoleUid();
  // The requester is no fallback here: with an unserved uid 1001 at the console, a capture
  // requested by uid 1000 yields 0.
  if (atConsole != 0) return context.console->serves(atConsole) ? atConsole : 0;
  return requester != 0 && context.console->serves(requester) ? requester : 0;
}

void giveAccess(UsbContext& context, const std::string& key, host::CaptureHandle& handle) {
  TAVIK_ASSERT_ON_QUEUE(context.queue);
  uint32_t uid = accessHolder(context, requesterOf(context.registry, key));
  auto last = context.accessHolders.find(key);
  bool known = last != context.accessHolders.end();
  // A missing entry differs from a recorded 0, so a key's first call reaches the handle even for
  // uid 0.
  if (known && last->second == uid) return;
  // A capture stands even when the platform cannot let the user in, for an engine run as root.
  std::string error;
  // Failure leaves accessHolders unchanged, so the next call tries again.
  if (!handle.grantAccess(uid, &error)) {
    logLine("%@: could not give uid %u access to the device: %@", key, uid, error);
    return;
  }
  if (known) {
    logLine("%@: access to the device moves from uid %u to uid %u (who is served now)", key,
            last->second, uid);
  }
  context.accessHolders[key] = uid;
}

void followConsole(UsbContext& context) {
  TAVIK_ASSERT_ON_QUEUE(context.queue);
  auto& registry = context.registry;
  // Without this, a later capture under the same key and uid would be skipped as already granted.
  std::erase_if(context.accessHolders,
                [&](const auto& entry) { return !registry.capturedDevices.contains(entry.first); });
  // The copy keeps handles alive and iteration valid should a call change capturedDevices.
  std::vector<std::pair<std::string, std::shared_ptr<host::CaptureHandle>>> captured(
      registry.capturedDevices.begin(), registry.capturedDevices.end());
  for (const auto& [key, handle] : captured) {
    if (handle) giveAccess(context, key, *handle);
  }
}

}  // namespace tavik::usb
