#pragma once

#include <cstdint>
#include <string>

#include "usb/host/usb_host.h"
#include "usb/usb_context.h"

// Holding the interfaces of a captured device until it is handed off, with the status check of
// still-image interfaces. Service queue only.

namespace tavik::usb {

// A hold of a fresh capture runs the still-image check; one taken back after a restart holds
// what the last run held and checked.
enum class HoldKind { kNewCapture, kTakenBack };

// Opens every interface of the device, runs the still-image check on each (a new capture),
// then records the list in held interfaces and schedules the hold limit. Records nothing when
// no interface was held.
void holdInterfaces(UsbContext& context, const std::string& key, const host::ObjectRef& device,
                    HoldKind kind = HoldKind::kNewCapture);

// For a still-image interface (class 6, subclass 1, protocol 1): asks its responder for its
// status, drains its bulk endpoints when it is silent and asks again until the limit. Logs the
// outcome; other interfaces pass without a request.
void checkStillImage(UsbContext& context, const std::string& key, host::InterfaceHandle& handle,
                     double limitSeconds);

// Get Device Status: the response code in bytes 2 and 3 of the answer, 0 for silence.
uint16_t stillImageStatus(host::InterfaceHandle& handle, uint8_t interfaceNumber,
                          std::chrono::nanoseconds timeout);

// Reads what the bulk IN endpoints hold (at most 64 reads of 64 KiB each) and clears the stall of
// every bulk pipe. Returns the bytes drained.
uint64_t drainBulkEndpoints(UsbContext& context, const std::string& key,
                            host::InterfaceHandle& handle);

// The interest handler of an interface handle held for the key.
void handleInterfaceMessage(UsbContext& context, const std::string& key, host::HostObject& handle,
                            uint32_t messageType);

// Runs when the hold limit has passed: hands the device off if the key still holds that list.
void holdLimitReached(UsbContext& context, const std::string& key, uint64_t listId);

}  // namespace tavik::usb
