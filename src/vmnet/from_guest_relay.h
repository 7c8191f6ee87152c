#pragma once

#include <cstddef>
#include <cstdint>

#include "vmnet/vmnet_sessions.h"

namespace tavik::vmnet {

// Reads exactly n bytes of the engine connection; false at its end, on a read error or once the
// session is closing. Waits for data in polls of 1 s, so it sees `closing` at least once a second.
bool exactRead(TavikVmnetSession& session, uint8_t* destination, size_t n);

// The from-guest relay, on the engine connection thread: engine frames to vmnet, one write per
// frame, with the host ARP rewrite in bridged mode. Returns when the connection ends, a bad
// length arrives or the session is closing.
void fromGuestRelay(VmnetSessions& sessions, TavikVmnetSession& session);

}  // namespace tavik::vmnet
