/*
 * Builds the text keys that index the registry's containers and implements the parts of the
 * registry that are not templates. Each view hands keysOf a small adapter, which passes the
 * collecting callback on to the matching forEach member, so the arrays and the callbacks walk the
 * same containers under the same conditions.
 */
#include "usb/capture_registry.h"

namespace tavik::usb {

std::string deviceKey(const Json& request) {
  auto field = [&](const char* name) -> std::string {
    // Only an absent member gives the empty text: a serial that is present but null goes through
    // valueText and yields "1:2:null", not "1:2:".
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
  // The handle was moved out first, so the map no longer lists the key by the time the
  // notification is let go.
  arrivalNotifications.erase(it);
  notification.reset();
  notificationContexts.erase(key);
}

namespace {

template <typename View>
Json keysOf(View view) {
  // Starting from an array makes an empty container come out as [] rather than null.
  Json keys = Json::array();
  view([&](const std::string& key) { keys.push_back(key); });
  return keys;
}

}  // namespace

Json CaptureRegistry::capturedView() const {
  return keysOf([this](auto f) { forEachCapturedKey(f); });
}

Json CaptureRegistry::lostView() const {
  return keysOf([this](auto f) { forEachLostKey(f); });
}

Json CaptureRegistry::heldView() const {
  return keysOf([this](auto f) { forEachHeldKey(f); });
}

}  // namespace tavik::usb
