#pragma once

#include <string_view>

#include "os/unique_fd.h"

namespace tavik::os {

// What the service manager (systemd) hands the daemon and is told by it. Outside a service
// manager both do nothing.

// The listening stream socket passed at start (socket activation), taken out of the environment;
// none when none was passed for this process, or what was passed is not one listening socket.
UniqueFd takePassedListeningSocket();

// Tells the service manager of a change of state ("READY=1", "STOPPING=1").
void notifyServiceManager(std::string_view state);

}  // namespace tavik::os
