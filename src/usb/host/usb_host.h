#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "os/serial_queue.h"
#include "os/unique_fd.h"
#include "usb/host/notification_port.h"

// The USB host operations: everything the capture subsystem asks of the host's USB stack, and
// nothing more. Registry objects are counted references; property values and matching
// dictionaries are JSON values (numbers, strings, objects). All calls are made on the service
// queue; notifications and interest messages are delivered on the queue the caller names.

namespace tavik::usb::host {

// Result codes. Zero is success; every other value is a failure.
using ReturnCode = uint32_t;
inline constexpr ReturnCode kReturnSuccess = 0;
inline constexpr ReturnCode kReturnError = 0xE0001001;
inline constexpr ReturnCode kReturnTimeout = 0xE0001002;
inline constexpr ReturnCode kReturnNotFound = 0xE0001003;
inline constexpr ReturnCode kReturnNotAttached = 0xE0001004;

// The interest message sent to every handle of a service that goes away.
inline constexpr uint32_t kMessageServiceIsTerminated = 0xE0000010;

inline constexpr const char* kDeviceClass = "IOUSBHostDevice";
inline constexpr const char* kInterfaceClass = "IOUSBHostInterface";
inline constexpr const char* kServicePlane = "IOService";
inline constexpr const char* kFirstMatchNotification = "IOServiceFirstMatch";

// One reference to a registry object (a device, an interface, a driver, a user client). The
// object is released when the last copy of the pointer goes; retain() makes a new reference.
class RegistryObject {
 public:
  virtual ~RegistryObject() = default;
};
using ObjectRef = std::shared_ptr<RegistryObject>;

// Yields registry objects one by one; nothing when exhausted.
class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual ObjectRef next() = 0;
};

// A matching notification. It is also the iterator over the services that matched: after the
// iterator has been drained, each later match calls the callback on the notification port's
// queue. Dropping the last reference ends the notification; no callback starts after that.
class ArrivalNotification : public Iterator {};
using ArrivalCallback = std::function<void(Iterator& matched)>;

enum class CaptureOption : uint32_t { kNone = 0, kDeviceCapture = 1 };
enum class DestroyOption : uint32_t { kNone = 0, kDeviceSurrender = 1 };

// A capture or interface handle. destroy() closes it and may be called any number of times; no
// interest message is delivered after it. The handle stays alive while its own interest handler
// runs. id() is unique among all handles ever made in the process.
class HostObject {
 public:
  virtual ~HostObject() = default;
  virtual uint64_t id() const = 0;
  virtual void destroy(DestroyOption option = DestroyOption::kNone) = 0;
};
using InterestHandler =
    std::function<void(HostObject& object, uint32_t messageType, uint64_t argument)>;

// A descriptor that holds a capture, and what it holds of it: "device" (the device, with the
// interfaces claimed through it) or "port" (the claim of the port the device is plugged into).
struct KeptDescriptor {
  std::string what;
  int fd = -1;
};

// A device opened through the host's USB stack.
class CaptureHandle : public HostObject {
 public:
  // Lets one user open the device itself (a VM engine run as that user) until the handle is
  // destroyed; a later call gives it to that user instead, and uid 0 to nobody (the access given
  // goes). False, with the reason, when the platform cannot.
  virtual bool grantAccess(uint32_t uid, std::string* error) = 0;
  // The descriptors that hold the capture, for a service manager to keep while the daemon
  // restarts: with them kept, the capture stands while no daemon runs. None on a host whose
  // captures live in the daemon's process alone. The handle keeps owning them.
  virtual std::vector<KeptDescriptor> keptDescriptors() const { return {}; }
};

// The setup packet of a control request.
struct DeviceRequest {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
};

// The outcome of a transfer: success with the bytes moved, or the failure's description.
struct Transfer {
  bool ok = false;
  size_t bytesTransferred = 0;
  std::string error;
};

class Pipe {
 public:
  virtual ~Pipe() = default;
  // A bulk or interrupt transfer into or out of the buffer, bounded by the timeout.
  virtual Transfer transfer(std::span<uint8_t> data, std::chrono::nanoseconds timeout) = 0;
  virtual bool clearStall(std::string* error) = 0;
};

// One interface of a device, opened.
class InterfaceHandle : public HostObject {
 public:
  // The standard descriptors as the device reports them; nothing when unavailable.
  virtual std::optional<std::vector<uint8_t>> interfaceDescriptor() = 0;
  virtual std::optional<std::vector<uint8_t>> configurationDescriptor() = 0;
  virtual Transfer sendDeviceRequest(const DeviceRequest& request, std::span<uint8_t> data,
                                     std::chrono::nanoseconds timeout) = 0;
  // The pipe of an endpoint of this interface, or nothing with the error's description.
  virtual std::shared_ptr<Pipe> copyPipe(uint8_t address, std::string* error) = 0;
};

// A handle, or the description of why none could be made (which may be empty).
template <typename Handle>
struct Opened {
  std::shared_ptr<Handle> handle;
  std::string error;
};

// A fresh matching dictionary for a registry class.
Json serviceMatching(std::string_view className);
// A matching dictionary that finds the registered entry with this id.
Json registryEntryIdMatching(uint64_t id);

class UsbHost {
 public:
  virtual ~UsbHost() = default;

  virtual ReturnCode getMatchingServices(const Json& matching,
                                         std::unique_ptr<Iterator>* services) = 0;
  // The first registered service that matches, or nothing.
  virtual ObjectRef getMatchingService(const Json& matching) = 0;
  virtual ReturnCode addMatchingNotification(
      NotificationPort& port, std::string_view type, const Json& matching, ArrivalCallback callback,
      std::shared_ptr<ArrivalNotification>* notification) = 0;

  virtual ObjectRef retain(const ObjectRef& object) = 0;
  // The children of an entry in a plane; nothing on failure.
  virtual std::unique_ptr<Iterator> childIterator(const ObjectRef& entry,
                                                  std::string_view plane) = 0;
  virtual bool conformsTo(const ObjectRef& object, std::string_view className) = 0;
  // The user client that one process has on a device (the device open in that process), or
  // nothing. Asks about that process alone: its cost does not grow with what other processes
  // have open.
  virtual ObjectRef userClientOf(const ObjectRef& device, int32_t pid) = 0;
  virtual std::optional<Json> property(const ObjectRef& entry, std::string_view name) = 0;
  virtual ReturnCode registryEntryId(const ObjectRef& entry, uint64_t* id) = 0;
  // Waits until the service's part of the registry is no longer busy, at most the wait time.
  virtual ReturnCode waitQuiet(const ObjectRef& service, std::chrono::nanoseconds waitTime) = 0;

  virtual Opened<CaptureHandle> openDevice(const ObjectRef& device, CaptureOption option,
                                           os::SerialQueue queue, InterestHandler handler) = 0;
  virtual Opened<InterfaceHandle> openInterface(const ObjectRef& interface, os::SerialQueue queue,
                                                InterestHandler handler) = 0;

  // Captures carried across a restart of the daemon. adoptDevice takes back the capture of the
  // device that the last run's kept descriptors hold (by what each holds, as keptDescriptors
  // names them): the capture goes on, no host driver having bound in between. It fails when
  // they do not hold this very device (it went away, or came back as a new attachment, while
  // no daemon ran); the descriptors are taken only on success. A host that keeps no
  // descriptors opens the device for capture again, which is what this default does.
  virtual Opened<CaptureHandle> adoptDevice(const ObjectRef& device,
                                            std::map<std::string, os::UniqueFd>& kept,
                                            os::SerialQueue queue, InterestHandler handler) {
    (void)kept;
    return openDevice(device, CaptureOption::kDeviceCapture, std::move(queue), std::move(handler));
  }
  // A captured device that went away while no daemon ran, and is still away, wanted by a
  // standing request (its arrival notification): the port claim among its kept descriptors (the
  // device was at `location`) is kept as for a device that goes away while the daemon runs, for
  // as long as the notification stands, so that the device comes back with no host driver and
  // its capture takes the claim over. The descriptor is taken out of `kept` when it is kept;
  // what is left is for giveBackKept.
  virtual void parkKept(std::map<std::string, os::UniqueFd>& kept, uint32_t location,
                        const std::shared_ptr<ArrivalNotification>& wanting) {
    (void)kept;
    (void)location;
    (void)wanting;
  }
  // Gives back to the host what kept descriptors of the last run hold that nothing takes back:
  // their claims let go (the service manager may still hold copies of the same open files),
  // the host drivers bound again.
  virtual void giveBackKept(std::vector<os::UniqueFd> kept) { (void)kept; }
  // Called once at start, after the take-back (or in place of it): what the last run left of
  // its own (access entries, captured devices) that no capture took back is undone.
  virtual void endTakeBack() {}

  // A device that the notification matched and that its caller leaves alone (another device
  // fills the key, or nothing wants it any more): a host that kept the device's port for that
  // notification (for a captured device that went away) keeps it for it no longer, and gives the
  // port back, the device getting its host drivers, when nothing else wants it.
  virtual void leftAlone(const ObjectRef& device, Iterator& notification) {
    (void)device;
    (void)notification;
  }
};

}  // namespace tavik::usb::host
