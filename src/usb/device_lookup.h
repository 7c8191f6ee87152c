#pragma once

#include <string>

#include "core/json.h"
#include "usb/capture_registry.h"
#include "usb/host/usb_host.h"

namespace tavik::usb {

// A fresh matching dictionary for USB devices with the source's "vendorId" and "productId";
// "IOPropertyMatch" on "USB Serial Number" only for a "serial" that is a non-empty text.
Json matchingDictionary(const Json& source);
Json matchingDictionary(const CaptureRequestRecord& record);

// The one device that a validated "captureExact" request names by its identifiers, serial and
// "location", or the failure reply's error text ("enumeration failed", "device absent or
// ambiguous"). Every other service object is released on every path. Service queue only.
struct LookupResult {
  host::ObjectRef service;
  std::string error;
};
LookupResult findExactDevice(host::UsbHost& host, const Json& request);

}  // namespace tavik::usb
