#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/state_record.h"
#include "os/unique_fd.h"
#include "usb/usb_context.h"

namespace tavik::usb {

// Captures carried across a restart of the daemon. While a device is captured, the service
// manager's descriptor store holds what the host holds it with (storedCaptureName: on usbfs the
// device's node, with the interfaces claimed through it, and the hub's node, with the port
// claim), so that no host driver binds while no daemon runs; the captures' part of the state
// record says the rest: the standing capture requests, the exact captures' owners, the
// captured keys with the location of each device, and the lost and held keys. The next run
// takes both back: the captures go on, held interfaces are held again, the arrival
// notifications of standing requests are armed again and the owners watched again.
//
// Service queue only.
class CaptureCarry {
 public:
  // recordChanged runs on the service queue whenever the captures' part of the record changed.
  CaptureCarry(UsbContext& context, std::function<void()> recordChanged);
  CaptureCarry(const CaptureCarry&) = delete;
  CaptureCarry& operator=(const CaptureCarry&) = delete;

  // The captures' part of the record.
  Json record() const;

  // The stop that keeps them: the record says what stands, nothing is given back. The number of
  // device keys kept (captured, lost or owned).
  size_t hold();

  // At start, before any request: the record's captures (its "usb" member) go on with the
  // stored descriptors, which are taken out of `stored`. A capture whose device went away or
  // came back anew while no daemon ran is handled as its termination would be (a standing
  // request waits for the device, or captures it again when it is back; an exact capture stays
  // owned); its descriptors stay in `stored`. An owner that exited meanwhile releases its
  // devices now. The number of captures taken back.
  size_t takeBack(const Json& usb, std::map<std::string, os::UniqueFd>& stored);

 private:
  void changed(const std::string& key, const host::ObjectRef* device);
  void storeDescriptors(const std::string& key);
  void forgetDescriptors(const std::string& key);

  UsbContext& context_;
  std::function<void()> recordChanged_;
  bool holding_ = false;
  // The location of each captured device, and the names stored for it.
  std::map<std::string, uint32_t> locations_;
  std::map<std::string, std::map<std::string, int>> stored_;
};

// A record's captures part that names one thing twice (a standing request, owner, captured key
// or location, a lost or held key) is none this daemon wrote: the whole record is refused, as a
// cut one is, with the reason ("it names the capture 1:2:X twice"). Other records pass as they
// are.
StateRecord refuseRepeatedCaptures(StateRecord record);

// The name a captured device's descriptor is stored under: what is "device" or "port".
std::string storedCaptureName(uint32_t location, std::string_view what);

// Whether a stored name is one of a capture.
bool isStoredCaptureName(std::string_view name);

}  // namespace tavik::usb
