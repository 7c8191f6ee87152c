#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tavik::usb::host::usbfs {

// A process that has a device node open.
struct NodeUser {
  int32_t pid = 0;
  std::string name;  // from /proc/PID/comm
};

// The process, when it has the node open: one of its descriptors (/proc/PID/fd) is a character
// device of the node's number, or the node's very file. Only that process's descriptors are
// looked at, so the cost does not depend on what any other process has open.
std::optional<NodeUser> nodeUser(int32_t pid, const std::string& node, dev_t number);

}  // namespace tavik::usb::host::usbfs
