#pragma once

#include <cstdint>
#include <string>

#include "usb/host/usb_host.h"
#include "usb/usb_context.h"

// Giving a device back (release) and ending the hold on its interfaces (handoff), with the
// handoff watch that waits for the engine to open the device. Service queue only; every step does
// nothing for an entry that is absent.

namespace tavik::usb {

// Removes every entry of the key: owner record (and the owner's watcher once it owns nothing),
// standing request, arrival notification, held interfaces, handoff watch and capture handle.
void releaseDevice(UsbContext& context, const std::string& key);

// Cancels the key's handoff watch and destroys its held interface handles, with a log line when
// interfaces were held. The device stays captured.
void handOff(UsbContext& context, const std::string& key);

// Ends what is left of the key's hold when no request holds the key any more and nothing was
// handed to an engine (a lost device's standing request dropped): cancels the handoff watch and
// destroys the held interface handles, without a log line.
void dropHold(UsbContext& context, const std::string& key);

// Polls every 20 ms whether the engine pid has a user client on the device, and hands the device
// off once it has, or after 500 polls. Replaces an earlier watch of the key. The watch keeps its
// own reference to the device service until its timer's cancel handler runs.
void startHandoffWatch(UsbContext& context, const std::string& key, const host::ObjectRef& device,
                       int32_t enginePid);
void cancelHandoffWatch(UsbContext& context, const std::string& key);

// Whether the process has a user client on the device itself (not on one of its interfaces).
bool deviceOpenBy(host::UsbHost& host, const host::ObjectRef& device, int32_t pid);

}  // namespace tavik::usb
