#pragma once

#include <chrono>
#include <optional>

namespace tavik::os {

// SIGTERM and SIGINT, the signals that ask the daemon to stop, turned into something a thread can
// wait for. The handler only writes the signal's number to a pipe; the disposition is a handler
// rather than a blocked mask, so that programs the daemon spawns inherit neither.
//
// catchStopSignals() once at start, before the signals may come; then any thread may wait.
bool catchStopSignals();

// The next stop signal's number, or nothing when none came within the timeout (none: for good).
std::optional<int> waitForStopSignal(
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace tavik::os
