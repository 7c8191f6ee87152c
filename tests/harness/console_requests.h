#pragma once

#include <string>

#include "core/json.h"

namespace tavik::testing {

// Requests of the console user on the daemon's client socket, for tests and benchmarks.

// The reply, parsed; a null value when it is not JSON.
Json consoleCall(const Json& request);

// "vmnet.start" of a shared session with that id; the reply.
// The default MAC is the source of the test frames (testFrameOf, harness/session_peers.h): a
// shared session's port passes only its own MAC's frames.
Json startSharedSession(const std::string& id, const std::string& mac = "02:00:00:00:00:09");

// How many sessions "vmnet.list" shows with their engine connected.
int connectedSessions();

}  // namespace tavik::testing
