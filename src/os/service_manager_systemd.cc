#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <string>

#include "os/service_manager.h"

namespace tavik::os {

UniqueFd takePassedListeningSocket() {
  // Unsets LISTEN_PID and LISTEN_FDS, so that programs the daemon runs are not handed them.
  int passed = sd_listen_fds(1);
  if (passed != 1) {
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + passed; ++fd) UniqueFd{fd};
    return {};
  }
  UniqueFd fd(SD_LISTEN_FDS_START);
  if (sd_is_socket(fd.get(), AF_UNIX, SOCK_STREAM, 1) <= 0) return {};
  return fd;
}

void notifyServiceManager(std::string_view state) {
  sd_notify(0, std::string(state).c_str());
}

}  // namespace tavik::os
