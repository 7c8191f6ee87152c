#include "vmnet/platform/link_control_linux.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tavik::vmnet::platform {
namespace {

ifreq requestFor(const std::string& name) {
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return request;
}

void setIpv4(sockaddr* field, uint32_t address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(address);
  std::memcpy(field, &in, sizeof in);
}

}  // namespace

Status statusOfErrno(int error) {
  switch (error) {
    case EPERM:
    case EACCES:
      return kInvalidAccess;
    case ENODEV:
    case ENXIO:
    case EINVAL:
      return kInvalidArgument;
    case ENOMEM:
    case ENOBUFS:
      return kMemFailure;
    case EBUSY:
      return kSharingServiceBusy;
    default:
      return kFailure;
  }
}

bool isBridge(const std::string& name) {
  struct stat st {};
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
         ::stat(("/sys/class/net/" + name + "/bridge").c_str(), &st) == 0;
}

LinkControl::LinkControl() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (!socket_.valid()) error_ = errno;
}

int LinkControl::addBridge(const std::string& name) {
  char copy[IFNAMSIZ] = {};
  std::strncpy(copy, name.c_str(), IFNAMSIZ - 1);
  return call(SIOCBRADDBR, copy);
}

int LinkControl::deleteBridge(const std::string& name) {
  bringDown(name);
  char copy[IFNAMSIZ] = {};
  std::strncpy(copy, name.c_str(), IFNAMSIZ - 1);
  return call(SIOCBRDELBR, copy);
}

int LinkControl::bringUp(const std::string& name) {
  ifreq request = requestFor(name);
  if (int e = call(SIOCGIFFLAGS, &request)) return e;
  if (request.ifr_flags & IFF_UP) return 0;
  request.ifr_flags |= IFF_UP;
  return call(SIOCSIFFLAGS, &request);
}

int LinkControl::bringDown(const std::string& name) {
  ifreq request = requestFor(name);
  if (int e = call(SIOCGIFFLAGS, &request)) return e;
  if (!(request.ifr_flags & IFF_UP)) return 0;
  request.ifr_flags &= ~IFF_UP;
  return call(SIOCSIFFLAGS, &request);
}

int LinkControl::mtu(const std::string& name, int* mtu) {
  ifreq request = requestFor(name);
  if (int e = call(SIOCGIFMTU, &request)) return e;
  *mtu = request.ifr_mtu;
  return 0;
}

int LinkControl::setMtu(const std::string& name, int mtu) {
  ifreq request = requestFor(name);
  request.ifr_mtu = mtu;
  return call(SIOCSIFMTU, &request);
}

int LinkControl::addPort(const std::string& bridge, const std::string& port) {
  unsigned index = ::if_nametoindex(port.c_str());
  if (index == 0) return errno;
  ifreq request = requestFor(bridge);
  request.ifr_ifindex = static_cast<int>(index);
  return call(SIOCBRADDIF, &request);
}

int LinkControl::setIpv4Address(const std::string& name, uint32_t address, uint32_t mask) {
  ifreq request = requestFor(name);
  setIpv4(&request.ifr_addr, address);
  if (int e = call(SIOCSIFADDR, &request)) return e;
  request = requestFor(name);
  setIpv4(&request.ifr_netmask, mask);
  return call(SIOCSIFNETMASK, &request);
}

int LinkControl::call(unsigned long request, void* argument) {
  if (!socket_.valid()) return EBADF;
  int r;
  do {
    r = ::ioctl(socket_.get(), request, argument);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

}  // namespace tavik::vmnet::platform
