#pragma once

// The scenario families of the relay benchmark; each prints its own table.

#include <cstddef>
#include <cstdint>

#include "vmnet/platform/vmnet.h"
#include "vmnet_relay/harness.h"

namespace tavik::vmnet::bench {

// In process, against a bare socket pair.
void runInProcess();
// One session on the TAP backend, both ways, against raw TAP reads and writes; with `only64`,
// 64-byte frames alone.
void runTap(platform::Vmnet& ring, platform::Vmnet& plain, bool only64);
// Overload: floods of broadcast frames onto 1, 4 or 8 sessions, against the knee.
void runFlood(platform::Vmnet& ring);
// Live traffic, paced, both ways, against a raw reader or writer and the simplest relay.
void runPaced(platform::Vmnet& ring, platform::Vmnet& plain);

// The relay to guest: `frames` frames wait for each session (its device's queue long enough;
// the relay holds what its socket and outbox take, the rest stays in the device), then the
// engines drain. The frames already in the sockets when the clock starts are not counted.
Figure relayTapToGuest(platform::Vmnet& tap, platform::Vmnet& writer, int count, size_t size,
                       uint64_t frames, DrainStyle style = DrainStyle::kPoll);

}  // namespace tavik::vmnet::bench
