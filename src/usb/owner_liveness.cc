/*
 * Ties captures to the life of their owner processes. The registry maps device keys to owner
 * records and owner keys to exit watchers, so an owner's devices are found by scanning the
 * records. An exit first releases those devices and then drops the watcher, which is kept while
 * any record still names its owner key.
 */
#include "usb/owner_liveness.h"

#include <vector>

#include "core/log.h"
#include "os/process_info.h"
#include "os/sources.h"
#include "usb/release.h"

namespace tavik::usb {
namespace {

bool ownsAnything(const CaptureRegistry& registry, const std::string& owner) {
  for (const auto& [key, record] : registry.captureOwners) {
    if (ownerKey(record) == owner) return true;
  }
  return false;
}

void ownerProcessExited(UsbContext& context, const std::string& owner) {
  // The release must come first: removeOwnerWatcher does nothing while the owner still has a
  // record.
  handleOwnerExit(context, owner);
  removeOwnerWatcher(context, owner);
}

}  // namespace

bool ownerExited(const OwnerRecord& record) {
  uint64_t start = os::processStartTime(static_cast<int32_t>(record.pid));
  // Zero is tested separately, because a record whose own start is 0 would otherwise match a
  // process that cannot be read.
  return start == 0 || start != record.start;
}

void watchOwner(UsbContext& context, OwnerRecord record) {
  TAVIK_ASSERT_ON_QUEUE(context.queue);
  std::string owner = ownerKey(record);
  auto& watchers = context.registry.ownerWatchers;
  if (!watchers.contains(owner)) {
    auto source = std::make_shared<os::ProcessExitSource>(
        context.queue, static_cast<int32_t>(record.pid), [weak = context.weak_from_this(), owner] {
          if (auto live = weak.lock()) ownerProcessExited(*live, owner);
        });
    // An invalid source is not stored, so a later capture by the same owner tries again.
    if (source->valid()) {
      watchers[owner] = source;
      source->resume();
    }
  }
  // After the source is armed, so that an owner gone before it existed is caught here.
  if (ownerExited(record)) handleOwnerExit(context, owner);
}

void handleOwnerExit(UsbContext& context, const std::string& owner) {
  TAVIK_ASSERT_ON_QUEUE(context.queue);
  std::vector<std::string> keys;
  for (const auto& [key, record] : context.registry.captureOwners) {
    if (ownerKey(record) == owner) keys.push_back(key);
  }
  for (const auto& key : keys) {
    logLine("%@: owner %@ (pid:start) exited; released", key, owner);
    releaseDevice(context, key);
  }
}

void removeOwnerWatcher(UsbContext& context, const std::optional<std::string>& owner) {
  TAVIK_ASSERT_ON_QUEUE(context.queue);
  auto& watchers = context.registry.ownerWatchers;
  if (!owner) return;
  auto it = watchers.find(*owner);
  if (it == watchers.end() || ownsAnything(context.registry, *owner)) return;
  // Moved out before the erase, so the source stays alive until it is cancelled, even when its own
  // callback led here.
  auto source = std::move(it->second);
  watchers.erase(it);
  source->cancel();
}

}  // namespace tavik::usb
