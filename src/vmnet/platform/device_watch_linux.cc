/*
 * Keeps the state of one network device and reports the first difference from it. The constructor
 * subscribes to the kernel's link notifications, records the state and starts a read source on the
 * queue. Each wakeup drains the socket in readNotifications, which works out the device's new
 * state, compares it with the kept one and hands the result to report. Notifications are matched
 * by interface index, so the device is still recognised after a rename.
 */
#include "vmnet/platform/device_watch_linux.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace tavik::vmnet::platform {
namespace {

// The device's state as sysfs and an ioctl tell it; none when it is gone.
std::optional<DeviceWatch::State> currentState(int index) {
  char name[IF_NAMESIZE] = {};
  // if_nametoindex gives 0 for an unknown name, so a device that does not exist ends here too.
  if (index <= 0 || ::if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
    return std::nullopt;
  }
  DeviceWatch::State state;
  state.index = index;
  state.name = name;
  // The socket only carries the ioctls; the device is picked by the name in the request.
  os::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::memcpy(request.ifr_name, state.name.c_str(),
              std::min(state.name.size(), size_t{IFNAMSIZ - 1}));
  if (!probe || ::ioctl(probe.get(), SIOCGIFHWADDR, &request) != 0) return std::nullopt;
  std::memcpy(state.address.data(), request.ifr_hwaddr.sa_data, state.address.size());
  // Flags and address share a union in ifreq, so the address has to be copied out before this call
  // overwrites it.
  if (::ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0) return std::nullopt;
  state.up = (request.ifr_flags & IFF_UP) != 0;
  std::error_code error;
  auto master =
      std::filesystem::read_symlink("/sys/class/net/" + state.name + "/master", error).filename();
  // The link's last part is the master's name. Without a master there is no link, and the index
  // stays 0.
  if (!error) state.master = static_cast<int>(::if_nametoindex(master.c_str()));
  return state;
}

}  // namespace

DeviceWatch::DeviceWatch(const std::string& device, os::SerialQueue queue, Changed changed)
    : changed_(std::move(changed)) {
  // Non-blocking, because readNotifications reads until nothing is left and would otherwise hold
  // up the queue.
  socket_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!socket_) return;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK;
  if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  // Subscribed first, read second: a change in between is in the socket already.
  auto state = currentState(static_cast<int>(::if_nametoindex(device.c_str())));
  if (!state) return;
  kept_ = *state;
  source_ = std::make_unique<os::ReadSource>(std::move(queue), socket_.get(),
                                             [this] { readNotifications(); });
  if (!source_->valid()) return;
  source_->resume();
  valid_ = true;
}

DeviceWatch::~DeviceWatch() {
  // The source's callback uses `this` and the socket, so the source goes while both still exist.
  source_.reset();
}

void DeviceWatch::report(const std::string& what) {
  // An empty text means no difference, so callers can pass on what difference() returns unchecked.
  if (reported_ || what.empty()) return;
  reported_ = true;
  source_->cancel();
  changed_(what);
}

std::string DeviceWatch::difference(const State& now) const {
  // Only the first difference in this order is told: a device both renamed and given a new address
  // is reported as renamed.
  if (now.name != kept_.name) return "its device was renamed";
  if (now.address != kept_.address) return "its device's address was changed";
  if (now.master != kept_.master) return "its device left its bridge";
  if (now.up != kept_.up) return "its device was brought down";
  return {};
}

void DeviceWatch::readNotifications() {
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      // Notifications were lost: the device as it is now says whether one was of it.
      auto now = currentState(kept_.index);
      report(now ? difference(*now) : "its device was removed");
      if (reported_) return;
      continue;
    }
    // With the socket drained, recv fails with EAGAIN and this returns until the source fires
    // again.
    if (n <= 0) return;
    auto length = static_cast<unsigned>(n);
    // One read can hold several messages; NLMSG_NEXT steps to the next and lowers `length` by what
    // it passed.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length);
         h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
      auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
      // The bridge's own reports of its ports (AF_BRIDGE) say nothing of the device itself.
      if (info->ifi_index != kept_.index || info->ifi_family != AF_UNSPEC) continue;
      if (h->nlmsg_type == RTM_DELLINK) {
        report("its device was removed");
        return;
      }
      // Starting from the kept state, a name or address the message leaves out counts as
      // unchanged. The master is the exception: with 7 kept and no IFLA_MASTER, 0 differs from 7
      // and the device has left its bridge.
      State now = kept_;
      now.up = (info->ifi_flags & IFF_UP) != 0;
      now.master = 0;  // no IFLA_MASTER: on no bridge
      int attributesLength = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
      for (auto* a = IFLA_RTA(info); RTA_OK(a, attributesLength);
           a = RTA_NEXT(a, attributesLength)) {
        auto* data = static_cast<const char*>(RTA_DATA(a));
        size_t size = RTA_PAYLOAD(a);
        if (a->rta_type == IFLA_IFNAME) {
          // The payload includes the closing NUL: "tap0" arrives as 5 bytes, and taking all 5
          // would look like a rename.
          now.name.assign(data, strnlen(data, size));
        } else if (a->rta_type == IFLA_ADDRESS && size == now.address.size()) {
          std::memcpy(now.address.data(), data, size);
        } else if (a->rta_type == IFLA_MASTER && size == sizeof(uint32_t)) {
          uint32_t master;
          std::memcpy(&master, data, sizeof master);
          now.master = static_cast<int>(master);
        }
      }
      report(difference(now));
      if (reported_) return;
    }
  }
}

}  // namespace tavik::vmnet::platform
