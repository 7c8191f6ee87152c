#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "os/unique_fd.h"
#include "vmnet/platform/vmnet.h"

namespace tavik::vmnet::platform {

// The vmnet status that stands for a failed system call.
Status statusOfErrno(int error);

// Whether the name is a Linux bridge of this network namespace (a plain name, no path).
bool isBridge(const std::string& name);

// Turns IPv6 off on one interface of this network namespace (its disable_ipv6 setting): it then
// has no address of its own, not even a link-local one, and takes nothing from router
// advertisements. Set before the interface comes up, so that it never has one. 0 or an errno; a
// kernel without IPv6 (no such setting) counts as done.
int disableIpv6(const std::string& name);

// The fixed, locally administered unicast MAC of a bridge of the daemon's, derived from its name:
// the same in every run, so that guests keep their gateway's address across restarts.
std::array<uint8_t, 6> fixedBridgeAddress(const std::string& name);

// Removes an interface by its name (RTM_DELLINK); 0 or an errno.
int removeInterface(const std::string& name);

// Interface configuration through ioctls on a plain socket of its own; every call returns 0 or an
// errno, EINTR taken care of. Not thread-safe: one per user at a time.
class LinkControl {
 public:
  LinkControl();
  int error() const { return error_; }

  int addBridge(const std::string& name);
  int deleteBridge(const std::string& name);  // brought down first
  int bringUp(const std::string& name);
  int bringDown(const std::string& name);
  int mtu(const std::string& name, int* mtu);
  int setMtu(const std::string& name, int mtu);
  int addPort(const std::string& bridge, const std::string& port);
  // The interface's own Ethernet address; a bridge given one keeps it whatever its ports are.
  int setHardwareAddress(const std::string& name, const std::array<uint8_t, 6>& address);
  // The primary IPv4 address and its netmask, host byte order.
  int setIpv4Address(const std::string& name, uint32_t address, uint32_t mask);

 private:
  int call(unsigned long request, void* argument);
  os::UniqueFd socket_;
  int error_ = 0;
};

}  // namespace tavik::vmnet::platform
