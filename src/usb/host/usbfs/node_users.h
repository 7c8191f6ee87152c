#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavik::usb::host::usbfs {

// A process that has a device node open.
struct NodeUser {
  int32_t pid = 0;
  std::string name;  // from /proc/PID/comm
};

// The processes that have the node open, found by a walk of /proc/*/fd: a descriptor counts when
// it is a character device of the node's number, or the node's very file. In pid order, one
// entry per process.
std::vector<NodeUser> usersOfNode(const std::string& node, dev_t number);

}  // namespace tavik::usb::host::usbfs
