/*
 * Sorts the descriptors passed at start into the listening socket and the stored ones, and later
 * sends the messages that store or forget one. One name check governs both directions. A passed
 * descriptor counts as stored only under a name that sending would accept too.
 */
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>

#include "os/fd_store.h"

namespace tavik::os {

bool isStoredName(std::string_view name) {
  if (!name.starts_with(kStoredNamePrefix) || name.size() > 255) return false;
  for (char c : name) {
    if (c <= ' ' || c > '~' || c == ':') return false;
  }
  return true;
}

PassedDescriptors takePassedDescriptors() {
  PassedDescriptors passed;
  char** names = nullptr;
  int count = sd_listen_fds_with_names(1, &names);
  for (int i = 0; i < count; ++i) {
    // Owned before it is examined, so a descriptor that neither branch moves out is closed when
    // the iteration ends.
    UniqueFd fd(SD_LISTEN_FDS_START + i);
    std::string name = names != nullptr && names[i] != nullptr ? names[i] : "";
    if (isStoredName(name)) {
      passed.stored[name] = std::move(fd);
    } else if (!passed.listening && sd_is_socket(fd.get(), AF_UNIX, SOCK_STREAM, 1) > 0) {
      passed.listening = std::move(fd);
    }
  }
  if (names != nullptr) {
    for (int i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
  }
  return passed;
}

bool descriptorStoreReachable() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

bool storeDescriptor(const std::string& name, int fd) {
  if (!isStoredName(name) || fd < 0 || !descriptorStoreReachable()) return false;
  std::string message = "FDSTORE=1\nFDNAME=" + name;
  // Only a positive result means sent: 0 says no notification socket is set, a negative value is
  // an error.
  return sd_pid_notify_with_fds(0, 0, message.c_str(), &fd, 1) > 0;
}

void forgetStoredDescriptor(const std::string& name) {
  if (!isStoredName(name) || !descriptorStoreReachable()) return;
  sd_notify(0, ("FDSTOREREMOVE=1\nFDNAME=" + name).c_str());
}

}  // namespace tavik::os
