/*
 * Walks a configuration descriptor by the length byte of each entry, enters the wanted interface
 * and returns the endpoint after the previous one. It keeps no state between calls: the caller
 * passes back the last result to go on.
 */
#include "usb/host/descriptors.h"

namespace tavik::usb::host {

std::optional<std::span<const uint8_t>> nextEndpointDescriptor(
    std::span<const uint8_t> configuration, std::span<const uint8_t> interface,
    std::optional<std::span<const uint8_t>> previous) {
  // Bytes 2 and 3 are read below, and a standard interface descriptor has 9 bytes.
  if (interface.size() < 9) return std::nullopt;
  bool inInterface = false;
  bool pastPrevious = !previous.has_value();
  size_t offset = 0;
  while (offset + 2 <= configuration.size()) {
    size_t length = configuration[offset];
    // A length of 0 would never advance the offset, and one past the end would read outside the
    // buffer.
    if (length < 2 || offset + length > configuration.size()) return std::nullopt;
    auto descriptor = configuration.subspan(offset, length);
    uint8_t type = descriptor[1];
    if (type == kInterfaceDescriptorType && length >= 9) {
      // Another alternate setting of the same interface ends the walk too.
      if (inInterface) return std::nullopt;  // the interface's endpoints have ended
      inInterface = descriptor[2] == interface[2] && descriptor[3] == interface[3];
    } else if (inInterface && type == kEndpointDescriptorType && length >= 7) {
      if (pastPrevious) return descriptor;
      // Compared by address, not content: previous must point into this same configuration buffer,
      // or it is never found and the result is nothing.
      if (descriptor.data() == previous->data()) pastPrevious = true;
    }
    offset += length;
  }
  return std::nullopt;
}

}  // namespace tavik::usb::host
