#pragma once

#include <map>
#include <optional>
#include <string>

#include "os/unique_fd.h"
#include "usb/host/usb_host.h"
#include "usb/usb_context.h"

// Capturing a device: the capture procedure with its settle waits, the arrival handler of the
// "capture" notifications and the termination handler of capture handles. Service queue only.

namespace tavik::usb {

enum class CaptureKind { kInitial, kRecapture };

// Opens the device for capture, waits for it to settle (once more after a re-open), holds its
// interfaces and starts the handoff watch when an engine pid is known. Nothing on success, else
// the failure text; a "capture did not settle" leaves the second handle in captured devices for
// the caller to dispose of. The caller keeps its reference to the service.
std::optional<std::string> captureDevice(UsbContext& context, const std::string& key,
                                         const host::ObjectRef& service, CaptureKind kind);

// Takes back a capture the last run kept (host::UsbHost::adoptDevice): on success the handle is
// in captured devices and the requester has access to the device again; the interfaces are not
// held here. Else the failure, with the kept descriptors left in `kept`.
host::Opened<host::CaptureHandle> adoptCapture(UsbContext& context, const std::string& key,
                                               const host::ObjectRef& service,
                                               std::map<std::string, os::UniqueFd>& kept);

// Arms the arrival notification of a standing request (its entries in arrival notifications and
// notification contexts), without its first pass. The host's result when it cannot.
host::ReturnCode armArrivalNotification(UsbContext& context, const std::string& key,
                                        const CaptureRequestRecord& record);

// The callback of a key's arrival notification: drains the iterator and captures the first
// matching device that it can while the key stands and has no captured device.
void handleArrivals(UsbContext& context, const std::string& key, host::Iterator& matched);

// The interest handler of a capture handle opened for the key.
void handleDeviceMessage(UsbContext& context, const std::string& key, host::HostObject& handle,
                         uint32_t messageType);

// Waits up to the limit, polling every few milliseconds, for the settle test to pass.
bool waitForSettle(UsbContext& context, const host::ObjectRef& service, double limitSeconds);

// The device has settled: its own user client is attached, it shows at least one interface and
// no interface has anything attached.
bool hasSettled(host::UsbHost& host, const host::ObjectRef& service);

// The pid of the process that made a user client, from its "IOUserClientCreator" ("pid N, name");
// 0 when there is none or it cannot be read.
int32_t creatorPid(host::UsbHost& host, const host::ObjectRef& entry);
int32_t parseCreatorPid(const Json& value);

}  // namespace tavik::usb
