#pragma once

#include <cstddef>
#include <new>

#include "vmnet/platform/vmnet.h"

namespace tavik::vmnet {

// Room for N packet descriptors on the stack, left unset: a relay sets up only the descriptors
// it hands to vmnet, so a call that moves one frame does not clear all N of them first (for the
// to-guest relay's 256 that was a quarter of its CPU time per frame at live rates).
template <size_t N>
class PacketSlots {
 public:
  PacketSlots() {}
  PacketSlots(const PacketSlots&) = delete;
  PacketSlots& operator=(const PacketSlots&) = delete;

  // Slot i, made afresh: every field at its default.
  platform::PacketDescriptor& fresh(size_t i) {
    return *new (&slots_.at[i]) platform::PacketDescriptor;
  }
  platform::PacketDescriptor* data() { return slots_.at; }

 private:
  union Storage {
    Storage() {}
    platform::PacketDescriptor at[N];
  } slots_;
};

}  // namespace tavik::vmnet
