#include "os/systemd_bus.h"

#include <cerrno>
#include <cstdlib>

namespace tavik::os {

std::vector<SystemdBusAddress> systemdBusAddresses() {
  const char* system = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return {
      {.address = std::string("unix:path=") + kSystemdPrivateSocket},
      {.address =
           system != nullptr && *system != '\0' ? system : "unix:path=/run/dbus/system_bus_socket",
       .busClient = true}};
}

uint64_t usecUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<uint64_t>(left.count()) : 0;
}

std::string openSystemdBus(sd_bus** bus, const SystemdBusAddress& at,
                           std::chrono::steady_clock::time_point deadline,
                           std::chrono::milliseconds callBound) {
  *bus = nullptr;
  int r = sd_bus_new(bus);
  if (r >= 0) r = sd_bus_set_address(*bus, at.address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(*bus, at.busClient ? 1 : 0);
  if (r >= 0) {
    r = sd_bus_set_method_call_timeout(
        *bus, static_cast<uint64_t>(
                  std::chrono::duration_cast<std::chrono::microseconds>(callBound).count()));
  }
  if (r >= 0) r = sd_bus_start(*bus);
  // sd_bus_start only begins: authentication and the bus's greeting come as it is processed.
  while (r >= 0 && (r = sd_bus_is_ready(*bus)) == 0) {
    r = sd_bus_process(*bus, nullptr);
    if (r > 0) continue;
    if (r < 0) break;
    uint64_t left = usecUntil(deadline);
    r = left == 0 ? -ETIMEDOUT : sd_bus_wait(*bus, left);
    if (r == -EINTR) r = 0;
  }
  if (r >= 0) return "";
  // Closed without a flush: a flush waits for the bus without a bound.
  *bus = sd_bus_close_unref(*bus);
  return r == -ETIMEDOUT ? "no answer in time" : std::strerror(-r);
}

}  // namespace tavik::os
