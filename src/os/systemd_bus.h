#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "os/service_manager.h"

namespace tavik::os {

// systemd's own socket, which root may use where no bus daemon runs (as systemctl does); the
// system bus is the way in otherwise.
inline constexpr const char* kSystemdPrivateSocket = "/run/systemd/private";

// What a failed call on systemd's bus says: the error's message (or name) where the bus gave
// one, else the text of the negative errno sd-bus returned.
inline std::string busErrorText(const sd_bus_error& error, int r) {
  if (sd_bus_error_is_set(&error)) return error.message != nullptr ? error.message : error.name;
  return std::strerror(r < 0 ? -r : r);
}

// The ways to systemd, in the order they are tried: its own socket, then the system bus
// (DBUS_SYSTEM_BUS_ADDRESS where set).
std::vector<SystemdBusAddress> systemdBusAddresses();

// The microseconds left until the deadline; 0 once it has passed.
uint64_t usecUntil(std::chrono::steady_clock::time_point deadline);

// A new connection to the address, connected, authenticated and (on a bus) greeted before the
// deadline, which also bounds each method call made on it later that gives no timeout of its
// own (at least `callBound` from now on). Empty, with *bus set, or why not ("no answer in time"
// for a bus that does not answer), with *bus null.
std::string openSystemdBus(sd_bus** bus, const SystemdBusAddress& at,
                           std::chrono::steady_clock::time_point deadline,
                           std::chrono::milliseconds callBound);

}  // namespace tavik::os
