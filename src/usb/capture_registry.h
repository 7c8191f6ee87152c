#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json.h"

namespace tavik::os {
class ProcessExitSource;
class TimerSource;
}  // namespace tavik::os

namespace tavik::usb {

namespace host {
class CaptureHandle;        // a device held captured; destroying it gives the device back
class InterfaceHandle;      // one interface of a captured device, held open
class ArrivalNotification;  // a matching notification; dropping it ends the notification
}  // namespace host

// The owner of a device captured with "captureExact".
struct OwnerRecord {
  std::string owner;   // 1 to 128 UTF-16 code units, compared by exact equality
  int64_t pid = 0;     // at least 1
  uint64_t start = 0;  // the process start time of pid in microseconds since the epoch; 0 unknown
  uint32_t requester = 0;  // the uid whose request made the capture, given access; 0 for none
};

// A standing "capture" request.
struct CaptureRequestRecord {
  Json vendorId;           // a JSON number, kept as the client wrote it
  Json productId;          // a JSON number
  std::string serial;      // empty when the request had none (or it was not a string)
  int64_t pid = 0;         // the engine expected to open the device; 0 for none
  uint32_t requester = 0;  // the uid whose request stands, given access to the device; 0 none
};

// The interface handles of one device, in the order in which they were found. The id is unique
// for the life of the process, so that "this very list" is never confused with a later one.
struct HeldInterfaceList {
  uint64_t id = 0;
  std::vector<std::shared_ptr<host::InterfaceHandle>> handles;
};

// "vendorId:productId:serial" from a request; an absent serial gives the empty text, a serial that
// is not a string enters in its JSON text. Numbers are written as integers when integral.
std::string deviceKey(const Json& request);
std::string deviceKey(const CaptureRequestRecord& record);

// "pid:start", both in decimal.
std::string ownerKey(const OwnerRecord& record);

// The whole state of USB capture: nine containers, owned by the service queue and touched
// nowhere else, so they have no lock. Handles are shared pointers so that a procedure can keep
// one alive across a call that may remove it from its container.
struct CaptureRegistry {
  std::unordered_map<std::string, OwnerRecord> captureOwners;
  std::unordered_map<std::string, std::shared_ptr<os::ProcessExitSource>> ownerWatchers;
  std::unordered_map<std::string, std::shared_ptr<host::CaptureHandle>> capturedDevices;
  std::unordered_map<std::string, HeldInterfaceList> heldInterfaces;
  std::unordered_set<std::string> armingSet;
  std::unordered_map<std::string, std::shared_ptr<os::TimerSource>> handoffTimers;
  std::unordered_map<std::string, CaptureRequestRecord> standingCaptureRequests;
  std::unordered_map<std::string, std::shared_ptr<host::ArrivalNotification>> arrivalNotifications;
  // The context handed to each arrival notification: a private copy of its device key, valid
  // until the arrival notification removal.
  std::unordered_map<std::string, std::shared_ptr<const std::string>> notificationContexts;

  // Ends the arrival notification of the key and lets go of its context; nothing when absent.
  void removeArrivalNotification(const std::string& key);

  // The three views of the status report: each calls f with every key it holds, in the order
  // of its container.
  template <typename F>
  void forEachCapturedKey(F&& f) const {  // keys of captured devices
    for (const auto& entry : capturedDevices) f(entry.first);
  }
  template <typename F>
  void forEachLostKey(F&& f) const {  // standing requests without a captured device
    for (const auto& entry : standingCaptureRequests)
      if (!capturedDevices.contains(entry.first)) f(entry.first);
  }
  template <typename F>
  void forEachHeldKey(F&& f) const {  // keys of held interfaces
    for (const auto& entry : heldInterfaces) f(entry.first);
  }

  // The same views as fresh arrays.
  Json capturedView() const;
  Json lostView() const;
  Json heldView() const;
};

}  // namespace tavik::usb
