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

// A macvtap device in bridge mode on a wired Ethernet interface: guests' frames go out of the NIC
// with their own MAC, and the NIC's frames for them come in. The host itself cannot reach the
// guest over that NIC (macvtap passes no frames between the host's own interface and its macvtap
// devices). The device goes when the value goes.
//
// The link outlives its queue: a daemon that exits leaves the device in being, and while a
// service manager keeps the queue's descriptor the frames for the guest wait in it. The next run
// takes the device over from that descriptor.
class Macvtap {
 public:
  // Makes the device ("tvkmN", the first free N) on the lower interface and opens its queue,
  // non-blocking, without the virtio header; 0 or an errno.
  int open(const std::string& lower);
  // Takes over the device of a queue an earlier run opened: a device of this daemon's ("tvkmN")
  // on the lower interface. 0, or an errno (ENOLINK: the device was removed meanwhile; ENODEV:
  // it is none of ours or sits on another interface). The device is this value's on success.
  int takeOver(os::UniqueFd queue, const std::string& lower);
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

  // A macvtap device passes on only the frames for its own address, so it takes the guest's: the
  // source address of the guest's frames, followed when it changes. Called with every frame from
  // the guest, by its one writer; costs a compare but when the address changes.
  void follow(const uint8_t* frame, size_t size) {
    if (size >= 12 && std::memcmp(frame + 6, guest_.data(), 6) != 0) adopt(frame + 6);
  }
  // The device's queue: frames are read and written as on a TAP device.
  os::UniqueFd takeQueue() { return std::move(queue_); }

 private:
  void adopt(const uint8_t* address);

  std::string name_;
  os::UniqueFd queue_;
  std::array<uint8_t, 6> guest_{};
};

}  // namespace tavik::vmnet::platform
