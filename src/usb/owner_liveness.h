#pragma once

#include <optional>
#include <string>

#include "usb/capture_registry.h"
#include "usb/usb_context.h"

// Owners of exact captures: telling a live owner from one that exited (a reused pid included),
// watching each owner process for its exit and releasing its devices when it exits. Service
// queue only.

namespace tavik::usb {

// The owner is gone: its pid has no start time now, or another one than the record's.
bool ownerExited(const OwnerRecord& record);

// For a record just stored in capture owners: arms the owner's exit watcher if its owner key has
// none yet, then releases all of the owner's devices at once if the owner has already exited.
void watchOwner(UsbContext& context, OwnerRecord record);

// Releases every device owned under the owner key, one log line each. The keys are collected
// before any is released.
void handleOwnerExit(UsbContext& context, const std::string& ownerKey);

// Cancels and forgets the owner's watcher once no device is owned under the key any more.
void removeOwnerWatcher(UsbContext& context, const std::optional<std::string>& ownerKey);

}  // namespace tavik::usb
