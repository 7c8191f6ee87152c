/*
 * Builds the two basic matching dictionaries and tests an entry's properties against one key of
 * such a dictionary.
 */
#include "usb/host/matching.h"

#include <string>

namespace tavik::usb::host {

Json serviceMatching(std::string_view className) {
  return Json{{"IOProviderClass", std::string(className)}};
}

Json registryEntryIdMatching(uint64_t id) {
  return Json{{"IORegistryEntryID", id}};
}

bool propertyMatches(const Json& properties, std::string_view key, const Json& wanted) {
  auto holds = [&](const std::string& name, const Json& value) {
    auto it = properties.find(name);
    // An absent property fails even when the wanted value is null.
    return it != properties.end() && *it == value;
  };
  if (key != "IOPropertyMatch") return holds(std::string(key), wanted);
  if (!wanted.is_object()) return false;
  // Every listed name must hold, so an empty object matches any entry.
  for (const auto& [name, value] : wanted.items()) {
    if (!holds(name, value)) return false;
  }
  return true;
}

}  // namespace tavik::usb::host
