#pragma once

#include <systemd/sd-bus.h>

#include <cstring>
#include <string>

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

}  // namespace tavik::os
