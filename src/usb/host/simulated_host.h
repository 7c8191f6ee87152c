#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "usb/host/clock.h"
#include "usb/host/usb_host.h"

namespace tavik::usb::host {

// The USB host of this machine: an in-memory registry of devices, their interfaces, the drivers
// on those interfaces and the user clients on the devices, with scripted behaviour per device.
//
// What it does, as the capture subsystem expects of a USB stack:
//  - A device has a registry entry id that is new each time it is attached, a "locationID",
//    "idVendor", "idProduct" and optionally "USB Serial Number".
//  - Opening a device with the capture option attaches the daemon's own user client and detaches
//    the interfaces' drivers, at once, after a scripted delay, or never. Destroying the handle
//    gives the device back: the own client goes and the drivers come back.
//  - Detaching a device terminates it and its interfaces: every open handle gets the terminated
//    message on its queue. Attaching one fires the matching notifications.
//  - Busy time, open failures, interfaces that cannot be opened, still-image responders, bulk IN
//    data, endpoints without a pipe and other processes' user clients are scripted per device
//    (see docs/usb-simulator.md for the description format).
//
// Driven in-process through the methods below, or from outside through the control socket
// (usb/host/sim_control.h). Every method is thread-safe; callbacks and interest messages are
// never delivered under the simulator's lock. Time-outs and delays run on the given clock.
class SimulatedUsbHost : public UsbHost {
 public:
  explicit SimulatedUsbHost(Clock& clock = systemClock());
  ~SimulatedUsbHost() override;
  SimulatedUsbHost(const SimulatedUsbHost&) = delete;
  SimulatedUsbHost& operator=(const SimulatedUsbHost&) = delete;

  // Driving. Each returns the empty text on success, else what was wrong.
  struct Attached {
    std::string error;
    uint32_t location = 0;
    uint64_t registryId = 0;
  };
  // A description is checked whole before anything changes: one that is refused, or a change
  // that is, leaves the host as it was.
  Attached attach(const Json& description);
  // Attaches every device of a list of descriptions, or, when one is refused, none of them.
  std::string attachAll(const Json& descriptions);
  std::string detach(uint32_t location);
  std::string change(uint32_t location, const Json& behaviour);
  std::string openUserClient(uint32_t location, int32_t pid, const std::string& name);
  std::string closeUserClient(uint32_t location, int32_t pid);
  std::string terminateInterface(uint32_t location, int interfaceNumber);
  // Results of the host-wide calls: what getMatchingServices and addMatchingNotification return.
  void scriptEnumerationResult(ReturnCode result);
  void scriptNotificationResult(ReturnCode result);

  // The registry as it stands: devices, interfaces, drivers, user clients with their creator
  // pids, the open handles and the counters of what was asked of each device.
  Json tree() const;
  // The references to registry objects that callers hold at this moment.
  long outstandingReferences() const;
  // The notifications and handles the host keeps track of, live or gone: those alive, and of
  // those gone at most the ones that went after the last notification or handle was made.
  size_t trackedObjects() const;

  // UsbHost
  ReturnCode getMatchingServices(const Json& matching,
                                 std::unique_ptr<Iterator>* services) override;
  ObjectRef getMatchingService(const Json& matching) override;
  ReturnCode addMatchingNotification(NotificationPort& port, std::string_view type,
                                     const Json& matching, ArrivalCallback callback,
                                     std::shared_ptr<ArrivalNotification>* notification) override;
  ObjectRef retain(const ObjectRef& object) override;
  std::unique_ptr<Iterator> childIterator(const ObjectRef& entry, std::string_view plane) override;
  bool conformsTo(const ObjectRef& object, std::string_view className) override;
  ObjectRef userClientOf(const ObjectRef& device, int32_t pid) override;
  std::optional<Json> property(const ObjectRef& entry, std::string_view name) override;
  ReturnCode registryEntryId(const ObjectRef& entry, uint64_t* id) override;
  ReturnCode waitQuiet(const ObjectRef& service, std::chrono::nanoseconds waitTime) override;
  Opened<CaptureHandle> openDevice(const ObjectRef& device, CaptureOption option,
                                   os::SerialQueue queue, InterestHandler handler) override;
  Opened<InterfaceHandle> openInterface(const ObjectRef& interface, os::SerialQueue queue,
                                        InterestHandler handler) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavik::usb::host
