#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "usb/host/clock.h"
#include "usb/host/simulated/device_model.h"

// The checked reading of device descriptions and of the changes made to attached devices (the
// format is in docs/usb-simulator.md). A description or a change is read whole into the values
// below before anything is changed, so that one that is refused leaves the host as it was. Each
// parse returns false and sets the error, which names the field at fault.

namespace tavik::usb::host::sim {

// The interface fields that a description sets and a change may set again; each one only when
// it is given.
struct InterfaceFields {
  std::optional<OpenScript> openError;
  std::optional<Responder> responder;
  std::optional<std::vector<Endpoint>> endpoints;
  std::optional<bool> descriptor;
};

bool parseInterfaceFields(const Json& v, InterfaceFields* out, std::string* error);
void applyInterfaceFields(const InterfaceFields& f, InterfaceState* i);

// The device fields that a description sets and a change may set again; each one only when it is
// given.
struct DeviceFields {
  std::optional<double> busySeconds;
  std::optional<std::vector<OpenScript>> openResults;  // "openResults", else "openError"
  std::optional<std::vector<DetachScript>> detachDelays;
  std::optional<bool> registered;
};

bool parseDeviceFields(const Json& v, DeviceFields* out, std::string* error);
void applyDeviceFields(const DeviceFields& f, DeviceState* d, Clock& clock);

struct InterfaceDescription {
  uint8_t number = 0;
  uint8_t interfaceClass = 0xFF, subclass = 0, protocol = 0;
  std::vector<std::string> drivers{"host-driver"};
  InterfaceFields fields;
};

struct UserClientDescription {
  int32_t pid = 0;
  std::string name = "client";
};

// A whole device description, checked.
struct DeviceDescription {
  uint16_t vendorId = 0, productId = 0;
  std::string name = "USB device";
  std::optional<std::string> serial;
  uint32_t location = 0;                 // 0: the next free one
  std::optional<Json> reportedLocation;  // given: a number, or null for none
  DeviceFields fields;
  std::vector<UserClientDescription> userClients;
  std::vector<InterfaceDescription> interfaces;
};

bool parseDescription(const Json& d, DeviceDescription* out, std::string* error);

}  // namespace tavik::usb::host::sim
