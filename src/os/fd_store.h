#pragma once

#include <map>
#include <string>
#include <string_view>

#include "os/unique_fd.h"

namespace tavik::os {

// The service manager's descriptor store (systemd with FileDescriptorStoreMax=): descriptors the
// daemon hands it under a name are kept while the daemon restarts and passed back to the next
// run at its start, beside the activation socket. Outside such a manager nothing is kept.

// The names of the descriptors this daemon stores all begin so; a passed descriptor whose name
// does not is the activation socket (or something else, which is closed).
inline constexpr std::string_view kStoredNamePrefix = "keep.";

// What the service manager passed at start.
struct PassedDescriptors {
  UniqueFd listening;                      // the activation socket: one listening stream socket
  std::map<std::string, UniqueFd> stored;  // by name, prefix included
};

// Takes every passed descriptor out of the environment (LISTEN_FDS, LISTEN_FDNAMES, unset then,
// so that programs the daemon runs are not handed them). Anything passed that is neither the one
// listening stream socket nor a stored descriptor of this daemon is closed.
PassedDescriptors takePassedDescriptors();

// Whether a service manager takes notifications from this process (NOTIFY_SOCKET is set).
bool descriptorStoreReachable();

// Hands the manager its own copy of the descriptor under the name (kStoredNamePrefix first, then
// printable ASCII other than ':', at most 255 bytes in all). False when the name is not one or
// the message could not be sent; the manager may still refuse it (its store is full), unseen.
bool storeDescriptor(const std::string& name, int fd);

// Asks the manager to close what it stores under the name.
void forgetStoredDescriptor(const std::string& name);

// Whether the text can name a stored descriptor.
bool isStoredName(std::string_view name);

}  // namespace tavik::os
