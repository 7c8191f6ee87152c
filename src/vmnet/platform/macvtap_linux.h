#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "os/unique_fd.h"

namespace tavik::vmnet::platform {

// Whether the name is a wired Ethernet interface of this network namespace that a macvtap device
// can be put on: an Ethernet link that is not loopback, wireless (an access point passes no
// frames with another source address), a bridge, a port of a bridge or bond, or a TAP or macvtap
// device itself.
bool isPlainEthernet(const std::string& name);

// A macvtap device in bridge mode on a wired Ethernet interface: the guest's frames go out of the
// NIC with the session's MAC, and the NIC's frames for it come in. The host itself cannot reach the
// guest over that NIC (macvtap passes no frames between the host's own interface and its macvtap
// devices). The device goes when the value goes.
//
// The link outlives its queue: a daemon that exits leaves the device in being, and while a
// service manager keeps the queue's descriptor the frames for the guest wait in it. The next run
// takes the device over from that descriptor.
class Macvtap {
 public:
  // Makes the device ("tvkmN", the first free N) on the lower interface with the session's MAC
  // ("02:00:00:00:00:01"), without IPv6 of its own, brings it up and opens its queue,
  // non-blocking, without the virtio header. 0 or an errno: EINVAL for a MAC that is no such
  // text, EADDRNOTAVAIL for a group address, EADDRINUSE when another device on the lower
  // interface has the MAC (or it is the lower interface's own). A refused MAC is logged.
  int open(const std::string& lower, const std::string& mac);
  // Takes over the device of a queue an earlier run opened: a device of this daemon's ("tvkmN")
  // on the lower interface, given the session's MAC if it has another. 0, or an errno (ENOLINK:
  // the device was removed meanwhile; ENODEV: it is none of ours or sits on another interface;
  // the MAC's errors as for open). The device is this value's on success.
  int takeOver(os::UniqueFd queue, const std::string& lower, const std::string& mac);
  // The name of the macvtap device of this daemon's that the queue belongs to; empty for none
  // (a TAP device's, or a device removed meanwhile).
  static std::string deviceOfQueue(int queue);
  // Removes a device of this daemon's by its name.
  static void remove(const std::string& name);
  ~Macvtap();
  Macvtap() = default;
  Macvtap(const Macvtap&) = delete;
  Macvtap& operator=(const Macvtap&) = delete;

  const std::string& name() const { return name_; }

  // Whether a frame from the guest has the session's MAC as its source: the only frames the
  // device passes on. The device's address is set once, at its creation; the NIC's LAN sees every
  // frame the device sends, so a frame with another source would pass the guest off as another
  // station there, and nothing sent to that station would come back through this device anyway.
  bool sentBySession(const uint8_t* frame, size_t size) const {
    return size >= 14 && std::memcmp(frame + 6, mac_.data(), mac_.size()) == 0;
  }
  // The device's queue: frames are read and written as on a TAP device.
  os::UniqueFd takeQueue() { return std::move(queue_); }

 private:
  std::string name_;
  os::UniqueFd queue_;
  std::array<uint8_t, 6> mac_{};
};

}  // namespace tavik::vmnet::platform
