#pragma once

#include <string>

#include "core/json.h"

namespace tavik::testing {

// Requests of the console user on the daemon's client socket, for tests and benchmarks.

// The reply, parsed; a null value when it is not JSON.
Json consoleCall(const Json& request);

// "vmnet.start" of a shared session with that id; the reply.
Json startSharedSession(const std::string& id, const std::string& mac = "02:00:00:00:00:01");

// How many sessions "vmnet.list" shows with their engine connected.
int connectedSessions();

}  // namespace tavik::testing
