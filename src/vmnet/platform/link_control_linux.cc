/*
 * Configures network interfaces through ioctls, route netlink and files under /sys and /proc.
 * Failures travel as plain errno values, which statusOfErrno() turns into a vmnet status. The
 * LinkControl methods fill a request and pass it to call(), which runs it on the one socket the
 * constructor opened; if that failed, error() holds the reason and call() answers EBADF.
 */
#include "vmnet/platform/link_control_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavik::vmnet::platform {
namespace {

// The name is cut to 15 characters; the zeroed request supplies the terminator that strncpy leaves
// out for a name that long.
ifreq requestFor(const std::string& name) {
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return request;
}

// Takes host byte order: 0xC0A84001 is stored as the bytes 192, 168, 64, 1.
void setIpv4(sockaddr* field, uint32_t address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(address);
  std::memcpy(field, &in, sizeof in);
}

}  // namespace

// For failures only: 0 would fall to the default and come out as kFailure.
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

// The kernel gives only bridges a "bridge" directory in sysfs. The name checks keep the path
// inside /sys/class/net.
bool isBridge(const std::string& name) {
  struct stat st {};
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
         ::stat(("/sys/class/net/" + name + "/bridge").c_str(), &st) == 0;
}

int disableIpv6(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return EINVAL;
  }
  std::string path = "/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6";
  os::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    // A kernel without IPv6 (no /proc/sys/net/ipv6 at all) has nothing to turn off; else the
    // setting is missing because the interface is.
    if (errno == ENOENT && ::access("/proc/sys/net/ipv6", F_OK) != 0) return 0;
    return errno;
  }
  ssize_t n;
  do {
    n = ::write(fd.get(), "1\n", 2);
  } while (n < 0 && errno == EINTR);
  // errno means something only after a failed write; a short one sets none and is reported as EIO.
  return n == 2 ? 0 : (n < 0 ? errno : EIO);
}

// Guests remember this address, so a change to the hash or the byte order gives every bridge a new
// one. The low 48 bits are used, lowest byte first: an empty name leaves the start value and gives
// 26:23:22:84:e4:9c.
std::array<uint8_t, 6> fixedBridgeAddress(const std::string& name) {
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a, 64 bits
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  std::array<uint8_t, 6> address{};
  for (size_t i = 0; i < address.size(); ++i) address[i] = static_cast<uint8_t>(hash >> (8 * i));
  // Bit 0 is cleared and bit 1 set, the rest kept: 0x25 becomes 0x26.
  address[0] = static_cast<uint8_t>((address[0] & 0xfc) | 0x02);  // unicast, locally administered
  return address;
}

// The name is resolved to an index first, so a missing interface returns here without a netlink
// request.
int removeInterface(const std::string& name) {
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return errno;
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_DELLINK;
  // With NLM_F_ACK the kernel answers a success too; without it the loop below would wait for a
  // reply that does not come.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  request.info.ifi_family = AF_UNSPEC;
  request.info.ifi_index = static_cast<int>(index);
  os::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return errno;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return errno;
  }
  alignas(nlmsghdr) char reply[1024];
  for (;;) {
    ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      // An acknowledgement is an NLMSG_ERROR with error 0. Failures carry a negative errno, so -19
      // is returned as 19 (ENODEV).
      if (h->nlmsg_type == NLMSG_ERROR) return -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
    }
  }
}

// The socket carries no traffic; it is only the handle the interface ioctls need.
LinkControl::LinkControl() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (!socket_.valid()) error_ = errno;
}

int LinkControl::addBridge(const std::string& name) {
  // This ioctl takes a bare name, not an ifreq, and the kernel copies IFNAMSIZ bytes, so a shorter
  // string must not be passed directly.
  char copy[IFNAMSIZ] = {};
  std::strncpy(copy, name.c_str(), IFNAMSIZ - 1);
  return call(SIOCBRADDBR, copy);
}

int LinkControl::deleteBridge(const std::string& name) {
  // The kernel refuses to delete a bridge that is up (EBUSY). The result is ignored because the
  // deletion reports a missing bridge itself.
  bringDown(name);
  char copy[IFNAMSIZ] = {};
  std::strncpy(copy, name.c_str(), IFNAMSIZ - 1);
  return call(SIOCBRDELBR, copy);
}

int LinkControl::bringUp(const std::string& name) {
  ifreq request = requestFor(name);
  // The flags are read first because SIOCSIFFLAGS sets them as a whole: writing IFF_UP alone would
  // drop the others.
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
  // On failure the caller's value is left untouched.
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
  // The request names the bridge, while the index is the port's.
  ifreq request = requestFor(bridge);
  request.ifr_ifindex = static_cast<int>(index);
  return call(SIOCBRADDIF, &request);
}

int LinkControl::setHardwareAddress(const std::string& name,
                                    const std::array<uint8_t, 6>& address) {
  ifreq request = requestFor(name);
  request.ifr_hwaddr.sa_family = 1;  // ARPHRD_ETHER
  std::memcpy(request.ifr_hwaddr.sa_data, address.data(), address.size());
  return call(SIOCSIFHWADDR, &request);
}

int LinkControl::setIpv4Address(const std::string& name, uint32_t address, uint32_t mask) {
  ifreq request = requestFor(name);
  setIpv4(&request.ifr_addr, address);
  // The address goes first: the kernel sets a netmask only on an existing address. If the mask
  // then fails, the address stays set.
  if (int e = call(SIOCSIFADDR, &request)) return e;
  // Address and netmask share a union in ifreq, so the request is built anew.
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
