#include "usb/capture.h"

#include <charconv>

#include "core/log.h"
#include "os/process_info.h"
#include "usb/device_access.h"
#include "usb/device_lookup.h"
#include "usb/interface_hold.h"
#include "usb/release.h"

namespace tavik::usb {
namespace {

host::InterestHandler interestHandler(UsbContext& context, const std::string& key) {
  return [weak = context.weak_from_this(), key](host::HostObject& handle, uint32_t type, uint64_t) {
    if (auto live = weak.lock()) {
      handleDeviceMessage(*live, key, handle, type);
    } else if (type == host::kMessageServiceIsTerminated) {
      handle.destroy();
    }
  };
}

host::Opened<host::CaptureHandle> openForCapture(UsbContext& context, const std::string& key,
                                                 const host::ObjectRef& service) {
  return context.host.openDevice(service, host::CaptureOption::kDeviceCapture, context.queue,
                                 interestHandler(context, key));
}

std::string openFailure(const std::string& description) {
  return description.empty() ? "capture failed" : description;
}

}  // namespace

std::optional<std::string> captureDevice(UsbContext& context, const std::string& key,
                                         const host::ObjectRef& service, CaptureKind kind) {
  TAVIK_ASSERT_ON_QUEUE(context.queue);
  auto& registry = context.registry;
  if (context.host.waitQuiet(service, context.timings.quietWait) != host::kReturnSuccess) {
    return "device did not settle";
  }
  auto start = context.clock.now();

  auto opened = openForCapture(context, key, service);
  if (!opened.handle) return openFailure(opened.error);
  registry.capturedDevices[key] = opened.handle;

  if (!waitForSettle(context, service, context.timings.settleLimitSeconds)) {
    logLine("%@: drivers or clients remained after the capture; capturing again", key);
    opened.handle->destroy(host::DestroyOption::kDeviceSurrender);
    registry.capturedDevices.erase(key);
    opened = openForCapture(context, key, service);
    if (!opened.handle) return openFailure(opened.error);
    registry.capturedDevices[key] = opened.handle;
    if (!waitForSettle(context, service, context.timings.settleLimitSeconds)) {
      return "capture did not settle";
    }
  }

  auto standing = registry.standingCaptureRequests.find(key);
  int32_t enginePid = standing == registry.standingCaptureRequests.end()
                          ? 0
                          : static_cast<int32_t>(standing->second.pid);
  context.accessHolders.erase(key);  // a new handle: nobody has its access yet
  giveAccess(context, key, *opened.handle);
  if (kind == CaptureKind::kInitial || enginePid > 0) holdInterfaces(context, key, service);
  if (registry.heldInterfaces.contains(key) && enginePid > 0) {
    startHandoffWatch(context, key, service, enginePid);
  }

  logLine("%@ captured; %@ after %.2f s%@%@", key, "in effect", context.clock.secondsSince(start),
          registry.heldInterfaces.contains(key) ? ", interfaces held" : "",
          kind == CaptureKind::kInitial ? "" : " (re-capture)");
  context.noteChange(key, &service);
  return std::nullopt;
}

host::Opened<host::CaptureHandle> adoptCapture(UsbContext& context, const std::string& key,
                                               const host::ObjectRef& service,
                                               std::map<std::string, os::UniqueFd>& kept) {
  TAVIK_ASSERT_ON_QUEUE(context.queue);
  auto adopted =
      context.host.adoptDevice(service, kept, context.queue, interestHandler(context, key));
  if (!adopted.handle) return adopted;
  context.registry.capturedDevices[key] = adopted.handle;
  context.accessHolders.erase(key);
  giveAccess(context, key, *adopted.handle);
  return adopted;
}

host::ReturnCode armArrivalNotification(UsbContext& context, const std::string& key,
                                        const CaptureRequestRecord& record) {
  TAVIK_ASSERT_ON_QUEUE(context.queue);
  auto& registry = context.registry;
  auto notificationContext = std::make_shared<const std::string>(key);
  auto callback =
      [weak = context.weak_from_this(),
       weakKey = std::weak_ptr<const std::string>(notificationContext)](host::Iterator& matched) {
        auto live = weak.lock();
        auto liveKey = weakKey.lock();
        if (live && liveKey) handleArrivals(*live, *liveKey, matched);
      };
  std::shared_ptr<host::ArrivalNotification> notification;
  host::ReturnCode result = context.host.addMatchingNotification(
      context.port, host::kFirstMatchNotification, matchingDictionary(record), std::move(callback),
      &notification);
  if (result != host::kReturnSuccess || !notification) {
    return result != host::kReturnSuccess ? result : host::kReturnError;
  }
  registry.arrivalNotifications[key] = notification;
  registry.notificationContexts[key] = notificationContext;
  return host::kReturnSuccess;
}

void handleArrivals(UsbContext& context, const std::string& key, host::Iterator& matched) {
  TAVIK_ASSERT_ON_QUEUE(context.queue);
  auto& registry = context.registry;
  while (auto service = matched.next()) {
    if (!registry.standingCaptureRequests.contains(key) || registry.capturedDevices.contains(key)) {
      // Not wanted any more, or another device fills the key: nothing may keep it from its
      // drivers for this request.
      context.host.leftAlone(service, matched);
      continue;
    }
    auto kind = registry.armingSet.contains(key) ? CaptureKind::kInitial : CaptureKind::kRecapture;
    if (auto failure = captureDevice(context, key, service, kind)) {
      logLine("re-capture of %@ failed: %@", key, *failure);
      auto it = registry.capturedDevices.find(key);
      if (it != registry.capturedDevices.end()) {
        auto handle = std::move(it->second);
        registry.capturedDevices.erase(it);
        handle->destroy(host::DestroyOption::kDeviceSurrender);
      }
    }
  }
}

void handleDeviceMessage(UsbContext& context, const std::string& key, host::HostObject& handle,
                         uint32_t messageType) {
  TAVIK_ASSERT_ON_QUEUE(context.queue);
  if (messageType != host::kMessageServiceIsTerminated) return;
  auto& registry = context.registry;
  auto it = registry.capturedDevices.find(key);
  // Only the handle that is recorded now counts; an older one of the same key is just closed.
  bool current =
      it != registry.capturedDevices.end() && it->second && it->second->id() == handle.id();
  if (current) {
    registry.capturedDevices.erase(it);
    logLine("%@ terminated; %@", key,
            registry.standingCaptureRequests.contains(key) ? "waiting for it to come back"
                                                           : "released");
  }
  handle.destroy();
  if (current) context.noteChange(key);
}

// The limit is tested before the device, so a limit of 0 fails without a look. With a limit of 1 s
// and a poll of 0.3 s, quick checks fall at about 0, 0.3, 0.6 and 0.9 s, and the wait gives up at
// about 1.2 s.
bool waitForSettle(UsbContext& context, const host::ObjectRef& service, double limitSeconds) {
  auto start = context.clock.now();
  for (;;) {
    if (context.clock.secondsSince(start) >= limitSeconds) return false;
    if (hasSettled(context.host, service)) return true;
    context.clock.sleepFor(context.timings.settlePoll);
  }
}

bool hasSettled(host::UsbHost& host, const host::ObjectRef& service) {
  auto children = host.childIterator(service, host::kServicePlane);
  if (!children) return false;
  bool ownClient = false;
  int interfaces = 0;
  int drivers = 0;
  int32_t self = os::currentProcessId();
  while (auto child = children->next()) {
    if (host.conformsTo(child, host::kInterfaceClass)) {
      ++interfaces;
      if (auto attached = host.childIterator(child, host::kServicePlane)) {
        while (attached->next()) ++drivers;
      }
    } else if (creatorPid(host, child) == self) {
      ownClient = true;
    }
  }
  // At least one interface is required, because a device whose interfaces have not appeared yet
  // also counts zero drivers.
  return ownClient && interfaces > 0 && drivers == 0;
}

// "pid 412, name" gives 412, as parsing stops at the comma; "pid -5" parses but is turned into 0.
// For "pid " alone the parse fails before the sign is looked at.
int32_t parseCreatorPid(const Json& value) {
  if (!value.is_string()) return 0;
  const auto& text = value.get_ref<const std::string&>();
  if (!text.starts_with("pid ")) return 0;
  int32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data() + 4, text.data() + text.size(), pid);
  // Leading digits only: a sign, no digits or a number too large for a pid give 0.
  if (ec != std::errc() || text[4] == '-') return 0;
  return pid;
}

// A missing property gives 0, which matches no running process's own pid in hasSettled.
int32_t creatorPid(host::UsbHost& host, const host::ObjectRef& entry) {
  auto value = host.property(entry, "IOUserClientCreator");
  return value ? parseCreatorPid(*value) : 0;
}

}  // namespace tavik::usb
