#include "usb/capture_registry.h"

namespace tavik::usb {

std::string deviceKey(const Json& request) {
  auto field = [&](const char* name) -> std::string {
    auto it = request.find(name);
    return it == request.end() ? std::string() : valueText(*it);
  };
  return field("vendorId") + ":" + field("productId") + ":" + field("serial");
}

std::string deviceKey(const CaptureRequestRecord& record) {
  return valueText(record.vendorId) + ":" + valueText(record.productId) + ":" + record.serial;
}

std::string ownerKey(const OwnerRecord& record) {
  return std::to_string(record.pid) + ":" + std::to_string(record.start);
}

void CaptureRegistry::removeArrivalNotification(const std::string& key) {
  auto it = arrivalNotifications.find(key);
  if (it == arrivalNotifications.end()) return;
  // Ending the notification first means no callback can reach the context once it is gone.
  auto notification = std::move(it->second);
  arrivalNotifications.erase(it);
  notification.reset();
  notificationContexts.erase(key);
}

Json CaptureRegistry::capturedView() const {
  Json keys = Json::array();
  for (const auto& [key, handle] : capturedDevices) keys.push_back(key);
  return keys;
}

Json CaptureRegistry::lostView() const {
  Json keys = Json::array();
  for (const auto& [key, record] : standingCaptureRequests) {
    if (!capturedDevices.contains(key)) keys.push_back(key);
  }
  return keys;
}

Json CaptureRegistry::heldView() const {
  Json keys = Json::array();
  for (const auto& [key, handles] : heldInterfaces) keys.push_back(key);
  return keys;
}

}  // namespace tavik::usb
