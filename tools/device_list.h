#pragma once

// `tavik-client devices`: every USB device of the host as the requests name it, read from sysfs
// (world-readable, no daemon needed), with what the daemon has captured when it answers "list".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client_cli.h"
#include "core/json.h"

namespace tavik::tools {

struct ListedDevice {
  std::string sysname;  // the port path, "1-3.2"
  int bus = 0;
  int device = 0;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::optional<std::string> serial;
  std::optional<uint32_t> location;  // the "location" of captureExact; none when it cannot have one
  std::string speed;                 // Mbit/s as the kernel gives it
  std::optional<std::string> product;
  bool hub = false;
  std::vector<std::string> drivers;  // of the interfaces, one per interface ("none" without)
};

// The devices under the sysfs directory (the root hubs left out), in port order.
std::vector<ListedDevice> readDeviceList(const std::string& dir);

// The daemon's keys that name the device: its ids with its serial, or with none.
std::vector<std::string> matchingKeys(const ListedDevice& device,
                                      const std::vector<std::string>& keys);

// The list as JSON: one object per device with the request fields in decimal ("vendorId",
// "productId", "serial", "location") and the rest; "captured" is the daemon's keys for it, or
// null when the daemon did not answer (status is null).
Json deviceListJson(const std::vector<ListedDevice>& devices, const Json& status);
// The same as a table for a terminal.
std::string deviceListTable(const std::vector<ListedDevice>& devices, const Json& status);

// The command: reads sysfs, asks the daemon for "list" on the command's socket (silently
// without one), prints. Exit status 0, or 2 when there is no USB at all.
int runDeviceList(const ClientCommand& command, ClientStreams streams,
                  const std::string& sysfsDir = "/sys/bus/usb/devices");

}  // namespace tavik::tools
