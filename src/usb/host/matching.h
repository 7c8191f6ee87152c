#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "usb/host/usb_host.h"

// What every host needs to answer lookups: an iterator over the entries found, and the property
// part of a matching dictionary.

namespace tavik::usb::host {

// Yields the entries of a list once each, in order.
class ListIterator : public Iterator {
 public:
  explicit ListIterator(std::vector<ObjectRef> items) : items_(std::move(items)) {}
  ObjectRef next() override {
    if (next_ >= items_.size()) return nullptr;
    return std::move(items_[next_++]);
  }

 private:
  std::vector<ObjectRef> items_;
  size_t next_ = 0;
};

// True when an entry's properties hold what one key of a matching dictionary asks for:
// "IOPropertyMatch" wants each of its names with its value; any other key wants the property of
// that name with that value. The class and registry id keys are for the host to decide first.
bool propertyMatches(const Json& properties, std::string_view key, const Json& wanted);

}  // namespace tavik::usb::host
