#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "os/serial_queue.h"
#include "os/sources.h"
#include "os/unique_fd.h"

namespace tavik::vmnet::platform {

// Watches one device of the daemon's for what the holder of its descriptor could change without
// privilege and the daemon never does after the start: its Ethernet address (a TAP device takes
// SIOCSIFHWADDR from its holder), its name, its master and its up flag, and its removal. Told
// through the kernel's link notifications (RTM_NEWLINK, RTM_DELLINK), read on the queue; a
// notification lost to a full socket is made up for by reading the device's state anew.
//
// The handler runs on the queue, once, with what changed ("its device's address was changed",
// "its device was renamed", "its device left its bridge", "its device was brought down", "its
// device was removed"); the watch then ends. Made and destroyed on the queue.
class DeviceWatch {
 public:
  using Changed = std::function<void(const std::string& what)>;
  // The device as it is now is the state to keep. valid() false when it cannot be watched.
  DeviceWatch(const std::string& device, os::SerialQueue queue, Changed changed);
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;
  bool valid() const { return valid_; }

  struct State {
    int index = 0;
    std::string name;
    std::array<uint8_t, 6> address{};
    int master = 0;
    bool up = false;
  };

 private:
  void readNotifications();
  // What differs between the kept state and this one; empty when nothing does.
  std::string difference(const State& now) const;
  void report(const std::string& what);

  State kept_;
  Changed changed_;
  bool valid_ = false;
  bool reported_ = false;
  os::UniqueFd socket_;
  std::unique_ptr<os::ReadSource> source_;  // last: it goes first
};

}  // namespace tavik::vmnet::platform
