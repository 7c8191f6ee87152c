#include <systemd/sd-daemon.h>

#include <string>

#include "os/fd_store.h"
#include "os/service_manager.h"

namespace tavik::os {

UniqueFd takePassedListeningSocket() {
  // Stored descriptors passed with it close here: this caller keeps nothing across restarts.
  return takePassedDescriptors().listening;
}

void notifyServiceManager(std::string_view state) {
  sd_notify(0, std::string(state).c_str());
}

}  // namespace tavik::os
