#pragma once

// For tests: USB devices as the kernel's usbfs shows them, built in a umockdev testbed. sysfs
// has the devices, their interfaces and the interfaces' driver links; each device node reads
// back its descriptors and answers the usbfs requests from the model's state of drivers, claims
// and port claims; plugging and unplugging sends the add and remove events. The process must run
// under umockdev-wrapper. Thread-safe: the requests are answered on umockdev's own thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavik::usb::host::usbfs {

struct ModelEndpoint {
  uint8_t address = 0;
  uint8_t type = 2;  // 2 bulk, 3 interrupt
};

struct ModelInterface {
  uint8_t number = 0;
  uint8_t interfaceClass = 0xFF, subclass = 0, protocol = 0;
  std::string hostDriver = "usbhid";  // bound at plug-in and after a reconnect
  std::vector<ModelEndpoint> endpoints;
};

enum class ModelResponder {
  kNone,                // a device without a still-image responder: status requests stall
  kAnswer,              // status 0x2001 at once
  kSilentUntilDrained,  // no answer while the bulk IN endpoint has data
};

struct ModelDevice {
  std::string sysname;  // the port chain: "1-2", "1-3.1"
  uint16_t vendorId = 0, productId = 0;
  uint8_t deviceClass = 0;  // 9 for a hub
  std::optional<std::string> serial;
  std::vector<ModelInterface> interfaces;
  ModelResponder responder = ModelResponder::kNone;
  size_t bulkInBytes = 0;  // waiting to be read from bulk IN endpoints
  // How long after its add event the kernel's generic driver binds the device (its "bind"
  // event). On a claimed port that probe undoes a configuration set before it: the interfaces
  // go and the device is unconfigured again.
  std::chrono::milliseconds genericBindAfter{0};
};

// A keyboard-and-mouse device: two HID interfaces, each with an interrupt IN endpoint.
ModelDevice hidDevice(const std::string& sysname, std::optional<std::string> serial = {});
// A camera: one still-image interface (6/1/1) with bulk IN, bulk OUT and interrupt IN endpoints.
ModelDevice stillImageCamera(const std::string& sysname, ModelResponder responder,
                             size_t bulkInBytes);
// A hub with no interfaces of interest, for devices behind it.
ModelDevice hub(const std::string& sysname);

// The descriptors this process has open, once umockdev's thread has closed its ends of the nodes
// closed last (the count stops changing for 100 ms).
int settledDescriptorCount();

// A process of another user (nobody) that holds many descriptors (of /dev/null) until the value
// goes: what any local user can make, to slow down whatever walks every process's descriptors.
class DescriptorHog {
 public:
  explicit DescriptorHog(int descriptors);
  ~DescriptorHog();
  DescriptorHog(const DescriptorHog&) = delete;
  DescriptorHog& operator=(const DescriptorHog&) = delete;
  int pid() const { return pid_; }  // -1 when it could not be made

 private:
  int pid_ = -1;
};

class UsbfsModel {
 public:
  UsbfsModel();  // a testbed with the root hub of bus 1
  ~UsbfsModel();
  UsbfsModel(const UsbfsModel&) = delete;
  UsbfsModel& operator=(const UsbfsModel&) = delete;

  // Attaches the device with the next device number and sends its add events (the device, then
  // its interfaces); returns its node path. On a claimed port the device comes up unconfigured,
  // without interfaces, until a configuration is set. On a claimed port the device comes up
  // unconfigured, without interfaces, until a configuration is set.
  std::string plug(const ModelDevice& device);
  // Sends the remove events (interfaces first) and takes the device away.
  void unplug(const std::string& sysname);

  // The driver bound to an interface as sysfs shows it: a host driver's name, "usbfs", or empty.
  std::string driver(const std::string& sysname, uint8_t interface) const;
  // Whether the device has its configuration set (and so its interfaces).
  bool configured(const std::string& sysname) const;
  // Whether the port of a device (its last hop) is claimed on its hub, device present or not.
  bool portClaimed(const std::string& sysname) const;
  struct Counters {
    int statusRequests = 0;
    int bulkReads = 0;
    size_t bytesRead = 0;
    int clearHalts = 0;
    int connects = 0;
    int hostDriverBinds = 0;  // since it was plugged in
  };
  Counters counters(const std::string& sysname) const;
  // The file behind a device node, as a process outside the mock environment opens it.
  std::string realNodePath(const std::string& sysname) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tavik::usb::host::usbfs
