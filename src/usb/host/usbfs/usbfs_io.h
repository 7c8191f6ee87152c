#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "os/unique_fd.h"

// Thin wrappers over the system calls of the usbfs host: each makes one call, retries it on
// EINTR and reads errno once, into the result.

namespace tavik::usb::host::usbfs {

// The outcome of one call: the call's value, or -1 with the errno it left.
struct SysResult {
  long value = 0;
  int error = 0;
  bool ok() const { return error == 0; }
  std::string errorText() const;
};

// open(2) with O_CLOEXEC added.
os::UniqueFd openPath(const std::string& path, int flags, int* error);

// The usbfs requests, on a device node's descriptor.
SysResult claimPort(int hubFd, unsigned port);
SysResult releasePort(int hubFd, unsigned port);
// Unbinds whatever driver the interface has, unless it is usbfs, and claims it for this
// descriptor.
SysResult disconnectClaim(int fd, unsigned interface);
SysResult claimInterface(int fd, unsigned interface);
SysResult releaseInterface(int fd, unsigned interface);
// Asks the kernel to bind a host driver to the interface again; 1 when one bound.
SysResult connectInterface(int fd, unsigned interface);
SysResult setConfiguration(int fd, int configuration);
// A control transfer; the value is the number of bytes moved.
SysResult controlTransfer(int fd, uint8_t requestType, uint8_t request, uint16_t value,
                          uint16_t index, std::span<uint8_t> data, unsigned timeoutMs);
// A bulk (or interrupt) transfer on an endpoint; the value is the number of bytes moved.
SysResult bulkTransfer(int fd, uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs);
SysResult clearHalt(int fd, uint8_t endpoint);
// pread(2); the value is the number of bytes read.
SysResult readAt(int fd, std::span<uint8_t> data, long offset);

}  // namespace tavik::usb::host::usbfs
