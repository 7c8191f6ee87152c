/*
 * Turns a request or a standing record into a matching dictionary and finds the single device that
 * an exact request names. The dictionary narrows the search by identifiers and, if given, serial;
 * findExactDevice then checks registration, location and serial on each candidate itself. It needs
 * exactly one survivor, so none and several end in the same error.
 */
#include "usb/device_lookup.h"

namespace tavik::usb {
namespace {

Json dictionaryFor(const Json& vendorId, const Json& productId, const std::string& serial) {
  Json matching = host::serviceMatching(host::kDeviceClass);
  matching["idVendor"] = vendorId;
  matching["idProduct"] = productId;
  // Without a serial the dictionary matches devices whatever their serial, so an exact search has
  // to compare it again.
  if (!serial.empty()) matching["IOPropertyMatch"] = {{"USB Serial Number", serial}};
  return matching;
}

std::string serialOf(const Json& source) {
  auto it = source.find("serial");
  return it != source.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The entry is still registered: a lookup by its registry entry id finds it.
bool isRegistered(host::UsbHost& host, const host::ObjectRef& service) {
  uint64_t id = 0;
  host.registryEntryId(service, &id);
  return host.getMatchingService(host::registryEntryIdMatching(id)) != nullptr;
}

}  // namespace

Json matchingDictionary(const Json& source) {
  // A missing identifier enters the dictionary as null instead of throwing.
  return dictionaryFor(source.value("vendorId", Json()), source.value("productId", Json()),
                       serialOf(source));
}

Json matchingDictionary(const CaptureRequestRecord& record) {
  return dictionaryFor(record.vendorId, record.productId, record.serial);
}

LookupResult findExactDevice(host::UsbHost& host, const Json& request) {
  std::unique_ptr<host::Iterator> services;
  if (host.getMatchingServices(matchingDictionary(request), &services) != host::kReturnSuccess ||
      !services) {
    return {nullptr, "enumeration failed"};
  }
  std::string wantedSerial = serialOf(request);
  // The request is const, so this lookup cannot add a missing member: "location" must be present
  // before the call.
  const Json& wantedLocation = request["location"];
  int matches = 0;
  host::ObjectRef found;
  while (auto service = services->next()) {
    bool registered = isRegistered(host, service);
    auto location = host.property(service, "locationID");
    auto serial = host.property(service, "USB Serial Number");
    // Compared as numbers, whatever their representation.
    bool locationMatches = location && location->is_number() && *location == wantedLocation;
    // A device without a serial reads as empty. A request without one therefore finds only such
    // devices, and never one that reports "SN1".
    std::string serialText = serial && serial->is_string() ? serial->get<std::string>() : "";
    if (registered && locationMatches && serialText == wantedSerial) {
      // The walk goes on after the first match, since only a full count can reveal a second one.
      ++matches;
      if (!found) found = std::move(service);
    }
    // Every other service is released here, as it goes out of scope.
  }
  // The iterator goes before the return, so the device found is all that the caller still holds.
  services.reset();
  if (matches == 1) return {std::move(found), ""};
  return {nullptr, "device absent or ambiguous"};
}

}  // namespace tavik::usb
