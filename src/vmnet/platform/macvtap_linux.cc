#include "vmnet/platform/macvtap_linux.h"

#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "vmnet/platform/link_control_linux.h"

namespace tavik::vmnet::platform {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// One route netlink request, answered by its acknowledgement; 0 or an errno.
class LinkRequest {
 public:
  LinkRequest(uint16_t type, uint16_t flags) {
    header_ = reinterpret_cast<nlmsghdr*>(buffer_);
    header_->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    header_->nlmsg_type = type;
    header_->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(header_));
    info->ifi_family = AF_UNSPEC;
  }
  void attribute(uint16_t type, const void* data, size_t length) {
    auto* a = reinterpret_cast<rtattr*>(buffer_ + NLMSG_ALIGN(header_->nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(length));
    if (length > 0) std::memcpy(RTA_DATA(a), data, length);
    header_->nlmsg_len = NLMSG_ALIGN(header_->nlmsg_len) + RTA_ALIGN(a->rta_len);
  }
  void text(uint16_t type, const std::string& value) {
    attribute(type, value.c_str(), value.size() + 1);
  }
  // A nested attribute: begun here, closed by end() with what was added meanwhile.
  rtattr* begin(uint16_t type) {
    auto* a = reinterpret_cast<rtattr*>(buffer_ + NLMSG_ALIGN(header_->nlmsg_len));
    attribute(type, nullptr, 0);
    return a;
  }
  void end(rtattr* nested) {
    nested->rta_len =
        static_cast<uint16_t>(buffer_ + header_->nlmsg_len - reinterpret_cast<char*>(nested));
  }
  int send() {
    os::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.valid()) return errno;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), buffer_, header_->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      return errno;
    }
    char reply[4096];
    for (;;) {
      ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, static_cast<unsigned>(n));
           h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
          return -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        }
      }
    }
  }

 private:
  alignas(nlmsghdr) char buffer_[512] = {};
  nlmsghdr* header_;
};

// The six bytes of a MAC text ("02:00:00:00:00:01"); false for anything else.
bool parseMac(const std::string& text, std::array<uint8_t, 6>& mac) {
  unsigned b[6];
  char end = 0;
  if (text.size() != 17 || std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1],
                                       &b[2], &b[3], &b[4], &b[5], &end) != 6) {
    return false;
  }
  for (size_t i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
  return true;
}

// The device's address as sysfs gives it ("02:00:00:00:00:01"); empty when it cannot be read.
std::string addressOf(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/address");
  std::string text;
  in >> text;
  return text;
}

int addMacvtap(const std::string& name, unsigned lowerIndex, const std::array<uint8_t, 6>& mac) {
  LinkRequest request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  request.text(IFLA_IFNAME, name);
  uint32_t link = lowerIndex;
  request.attribute(IFLA_LINK, &link, sizeof link);
  // The address is the device's from its creation: it never changes while the device lives.
  request.attribute(IFLA_ADDRESS, mac.data(), mac.size());
  rtattr* info = request.begin(IFLA_LINKINFO);
  request.text(IFLA_INFO_KIND, "macvtap");
  rtattr* data = request.begin(IFLA_INFO_DATA);
  uint32_t mode = MACVLAN_MODE_BRIDGE;
  request.attribute(IFLA_MACVLAN_MODE, &mode, sizeof mode);
  request.end(data);
  request.end(info);
  return request.send();
}

// The device carries no IPv6 of its own: with it, the host would take the link-local address the
// guest derives from the same MAC and speak for it on the LAN (neighbour discovery, router
// solicitations, listener reports with the guest's MAC as source). Done while the device is
// down, before any address is made, in two ways: the kernel makes no address for it (a link
// attribute, which a service manager's read-only /proc/sys leaves settable), and IPv6 is off on
// it where /proc/sys/net can be written (best effort: the first is what keeps it bare). 0, also
// where the kernel has no IPv6; else an errno.
int withoutIpv6(const std::string& name) {
  LinkRequest request(RTM_NEWLINK, 0);
  request.text(IFLA_IFNAME, name);
  rtattr* families = request.begin(IFLA_AF_SPEC);
  rtattr* inet6 = request.begin(AF_INET6);
  uint8_t mode = IN6_ADDR_GEN_MODE_NONE;
  request.attribute(IFLA_INET6_ADDR_GEN_MODE, &mode, sizeof mode);
  request.end(inet6);
  request.end(families);
  if (int e = request.send(); e != 0 && e != EAFNOSUPPORT) return e;
  (void)disableIpv6(name);
  return 0;
}

// The log line of a MAC the kernel refused for a device; the errno, for the caller to return.
int refusedMac(const std::string& lower, const std::string& mac, int error) {
  logLine("vmnet bridged on %@: the macvtap device cannot take the MAC %@: %@", lower, mac,
          std::strerror(error));
  return error;
}

int deleteLink(const std::string& name) {
  LinkRequest request(RTM_DELLINK, 0);
  request.text(IFLA_IFNAME, name);
  return request.send();
}

// The macvtap device's character device ("MAJOR:MINOR" in sysfs): /dev/tapN when that is it, else
// through a node of our own (/dev/tapN is named by the interface index, which another network
// namespace may use too).
int openQueue(const std::string& name, os::UniqueFd& queue) {
  std::error_code error;
  std::string dev;
  for (const auto& entry :
       std::filesystem::directory_iterator("/sys/class/net/" + name + "/macvtap", error)) {
    std::ifstream(entry.path() / "dev") >> dev;
  }
  unsigned major = 0, minor = 0;
  if (std::sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2) return ENODEV;
  dev_t number = makedev(major, minor);
  std::string node = "/dev/tap" + std::to_string(::if_nametoindex(name.c_str()));
  struct stat st {};
  if (::stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == number) {
    queue.reset(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  } else {
    static std::atomic<unsigned> serial{0};
    node = "/dev/.tavik-macvtap-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    if (::mknod(node.c_str(), S_IFCHR | 0600, number) != 0) return errno;
    queue.reset(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ::unlink(node.c_str());
  }
  if (!queue.valid()) return errno;
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;  // no virtio header in front of the frames
  if (::ioctl(queue.get(), TUNSETIFF, &request) != 0) return errno;
  return 0;
}

}  // namespace

bool isPlainEthernet(const std::string& name) {
  if (name.empty() || name == "lo" || name.find('/') != std::string::npos || name == "." ||
      name == "..") {
    return false;
  }
  std::string base = "/sys/class/net/" + name;
  std::ifstream type(base + "/type");
  int link = -1;
  type >> link;
  if (link != 1) return false;  // ARPHRD_ETHER
  for (const char* not_ :
       {"/bridge", "/wireless", "/phy80211", "/master", "/tun_flags", "/macvtap", "/bonding"}) {
    if (exists(base + not_)) return false;
  }
  return true;
}

int Macvtap::open(const std::string& lower, const std::string& mac) {
  if (!parseMac(mac, mac_)) return EINVAL;
  unsigned index = ::if_nametoindex(lower.c_str());
  if (index == 0) return errno;
  int e = EEXIST;
  for (int n = 0; n < 4096 && e == EEXIST; ++n) {
    std::string name = "tvkm" + std::to_string(n);
    if (exists("/sys/class/net/" + name)) continue;
    e = addMacvtap(name, index, mac_);
    if (e == 0) name_ = name;
  }
  // The kernel refuses a group address at the creation and, at the bring-up, an address that
  // another device on the lower interface has (a device a killed run left for the same VM, a
  // second session that names the same MAC) or that is the lower interface's own.
  auto refused = [&](int error) {
    return error == EADDRINUSE || error == EADDRNOTAVAIL ? refusedMac(lower, mac, error) : error;
  };
  if (e != 0) return refused(e);
  if (int off = withoutIpv6(name_)) return off;
  if (int up = LinkControl().bringUp(name_)) return refused(up);
  return openQueue(name_, queue_);
}

std::string Macvtap::deviceOfQueue(int queue) {
  ifreq request{};
  if (queue < 0 || ::ioctl(queue, TUNGETIFF, &request) != 0) return {};
  std::string name(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
  if (!name.starts_with("tvkm") || name.find('/') != std::string::npos ||
      !exists("/sys/class/net/" + name + "/macvtap")) {
    return {};
  }
  return name;
}

void Macvtap::remove(const std::string& name) {
  if (name.starts_with("tvkm")) deleteLink(name);
}

int Macvtap::takeOver(os::UniqueFd queue, const std::string& lower, const std::string& mac) {
  if (!parseMac(mac, mac_)) return EINVAL;
  ifreq request{};
  if (!queue || ::ioctl(queue.get(), TUNGETIFF, &request) != 0) return queue ? errno : EBADF;
  std::string name = deviceOfQueue(queue.get());
  if (name.empty() || lower.find('/') != std::string::npos ||
      !exists("/sys/class/net/" + name + "/lower_" + lower)) {
    return ENODEV;
  }
  name_ = name;
  queue_ = std::move(queue);
  // A device made by an earlier version may carry another address (the last its guest sent
  // with): it takes the session's, once.
  if (addressOf(name_) != mac) {
    ifreq address{};
    std::strncpy(address.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    address.ifr_hwaddr.sa_family = 1;  // ARPHRD_ETHER
    std::memcpy(address.ifr_hwaddr.sa_data, mac_.data(), mac_.size());
    os::UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!control.valid()) return errno;
    if (::ioctl(control.get(), SIOCSIFHWADDR, &address) != 0) {
      return refusedMac(lower, mac, errno);
    }
  }
  return withoutIpv6(name_);
}

Macvtap::~Macvtap() {
  queue_.reset();
  if (!name_.empty()) deleteLink(name_);
}

}  // namespace tavik::vmnet::platform
