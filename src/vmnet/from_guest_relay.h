#pragma once

#include <cstddef>
#include <cstdint>

#include "vmnet/vmnet_sessions.h"

namespace tavik::vmnet {

// The from-guest relay, on the engine connection thread: engine frames to vmnet, with the host
// ARP rewrite in bridged mode. Each read takes whatever the connection has, up to a buffer of
// kEngineReadBytes; the whole frames in it go to vmnet in place, several per vmnet write, and a
// frame not yet whole waits for the next read. When nothing is there it waits in its read (the
// engine socket's receive timeout is 1 s), so it sees `closing` at least once a second. Returns when the connection ends (a frame cut off
// by the end is not written), a bad length arrives (logged) or the session is closing.
void fromGuestRelay(VmnetSessions& sessions, TavikVmnetSession& session);

inline constexpr size_t kEngineReadBytes = 64 * 1024;

}  // namespace tavik::vmnet
