#pragma once

#include <cstdint>
#include <string>

#include "usb/host/usb_host.h"
#include "usb/usb_context.h"

// Who may open a captured device itself (the VM engine runs as that user, never root). Service
// queue only.
//
// Without a console to follow (context.console unset) the user whose request made the capture
// keeps the access until the capture ends. Following the console, as logind gives seat devices
// to the active user, the access belongs to whoever the daemon serves now:
// - one user at the console (the seat0 rule): that user, whichever user's request made the
//   capture; on a seat switch it leaves the old user and goes to the new one, and nobody has it
//   while nobody is at the console;
// - no one console user (the group rule): the requester, while it is still served (a member of
//   the group); nobody once it is not.
// A re-capture after a replug gives the new node's access by the same rule.

namespace tavik::usb {

// The uid that may open a device captured at this requester's request now; 0 for nobody.
uint32_t accessHolder(UsbContext& context, uint32_t requester);

// Gives the key's captured device's access to its holder now (taking it from anyone else), with
// a line when it cannot, or when it moves from one user to another.
void giveAccess(UsbContext& context, const std::string& key, host::CaptureHandle& handle);

// Gives every captured device's access to its holder now: run when who is served may have
// changed.
void followConsole(UsbContext& context);

}  // namespace tavik::usb
