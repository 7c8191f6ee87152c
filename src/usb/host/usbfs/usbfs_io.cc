/*
 * Turns each operation on a usbfs descriptor into one ioctl whose argument lives on the stack, and
 * hands back the kernel's answer as a value and an errno. The ioctl wrappers go through request()
 * and that through retrying(), which openPath and readAt use directly. No state is kept between
 * calls, so the caller has to track what it has claimed.
 */
#include "usb/host/usbfs/usbfs_io.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavik::usb::host::usbfs {
namespace {

// Zero counts as success, so a read at end of file is {0, 0} and not an error. After EINTR the
// whole call runs again with the same arguments, so an interrupted transfer gets its full timeout
// anew.
template <typename Call>
SysResult retrying(Call call) {
  for (;;) {
    long value = call();
    if (value >= 0) return {value, 0};
    int error = errno;
    if (error != EINTR) return {-1, error};
  }
}

SysResult request(int fd, unsigned long code, void* argument) {
  return retrying([&] { return static_cast<long>(::ioctl(fd, code, argument)); });
}

}  // namespace

std::string SysResult::errorText() const {
  return std::strerror(error);
}

os::UniqueFd openPath(const std::string& path, int flags, int* error) {
  // No mode is passed to open(2), so flags must not include O_CREAT.
  auto result =
      retrying([&] { return static_cast<long>(::open(path.c_str(), flags | O_CLOEXEC)); });
  if (error) *error = result.error;
  return os::UniqueFd(static_cast<int>(result.value));
}

SysResult claimPort(int hubFd, unsigned port) {
  return request(hubFd, USBDEVFS_CLAIM_PORT, &port);
}

SysResult releasePort(int hubFd, unsigned port) {
  return request(hubFd, USBDEVFS_RELEASE_PORT, &port);
}

SysResult disconnectClaim(int fd, unsigned interface) {
  usbdevfs_disconnect_claim claim{};
  claim.interface = interface;
  // With this flag the kernel answers EBUSY when the bound driver has the name given below, so an
  // interface already held through usbfs is not taken over.
  claim.flags = USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER;
  std::strcpy(claim.driver, "usbfs");
  return request(fd, USBDEVFS_DISCONNECT_CLAIM, &claim);
}

SysResult claimInterface(int fd, unsigned interface) {
  return request(fd, USBDEVFS_CLAIMINTERFACE, &interface);
}

SysResult releaseInterface(int fd, unsigned interface) {
  return request(fd, USBDEVFS_RELEASEINTERFACE, &interface);
}

SysResult connectInterface(int fd, unsigned interface) {
  usbdevfs_ioctl command{};
  command.ifno = static_cast<int>(interface);
  command.ioctl_code = USBDEVFS_CONNECT;
  return request(fd, USBDEVFS_IOCTL, &command);
}

SysResult setConfiguration(int fd, int configuration) {
  return request(fd, USBDEVFS_SETCONFIGURATION, &configuration);
}

SysResult controlTransfer(int fd, uint8_t requestType, uint8_t request_, uint16_t value,
                          uint16_t index, std::span<uint8_t> data, unsigned timeoutMs) {
  usbdevfs_ctrltransfer transfer{};
  transfer.bRequestType = requestType;
  transfer.bRequest = request_;
  transfer.wValue = value;
  transfer.wIndex = index;
  // The field has 16 bits, so data may hold at most 65535 bytes; 65536 would become 0.
  transfer.wLength = static_cast<uint16_t>(data.size());
  transfer.timeout = timeoutMs;
  transfer.data = data.data();
  return request(fd, USBDEVFS_CONTROL, &transfer);
}

SysResult bulkTransfer(int fd, uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) {
  usbdevfs_bulktransfer transfer{};
  transfer.ep = endpoint;
  transfer.len = static_cast<unsigned>(data.size());
  transfer.timeout = timeoutMs;
  transfer.data = data.data();
  return request(fd, USBDEVFS_BULK, &transfer);
}

SysResult clearHalt(int fd, uint8_t endpoint) {
  // The kernel reads an unsigned int through the pointer, so the byte is widened first.
  unsigned address = endpoint;
  return request(fd, USBDEVFS_CLEAR_HALT, &address);
}

SysResult readAt(int fd, std::span<uint8_t> data, long offset) {
  return retrying([&] { return static_cast<long>(::pread(fd, data.data(), data.size(), offset)); });
}

}  // namespace tavik::usb::host::usbfs
