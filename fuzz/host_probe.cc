/*
 * Calls a simulated host much as a capture would and discards nearly every result. A run first
 * works the pipes kept from earlier runs, then searches for devices, opens each one and hands its
 * interface children to useInterface, which adds to the kept handles and pipes. Handles are opened
 * on the probe's own queue, so the destructor lets them go while that queue still exists.
 */
#include "host_probe.h"

#include <chrono>
#include <cstdint>

#include "usb/host/descriptors.h"

namespace tavik::fuzz {

using namespace usb::host;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMostKept = 8;

// Evicts before it adds, so a list never passes eight: a ninth item pushes out the front one, the
// oldest.
template <typename T>
void keep(std::vector<T>* list, T item) {
  if (list->size() >= kMostKept) list->erase(list->begin());
  list->push_back(std::move(item));
}

}  // namespace

HostProbe::HostProbe(SimulatedUsbHost& host) : host_(host), queue_("fuzz.usb-host"), port_(queue_) {
  host_.addMatchingNotification(
      port_, kFirstMatchNotification, serviceMatching(kDeviceClass),
      [](Iterator& matched) {
        while (matched.next()) {
        }
      },
      &arrivals_);
  // Devices attached before the probe are drained here, on the port's queue, so that this loop
  // cannot overlap the callback.
  if (arrivals_)
    queue_.sync([this] {
      while (arrivals_->next()) {
      }
    });
}

HostProbe::~HostProbe() {
  // Let go in the reverse of the opening order, and before the sync, so that whatever this queues
  // runs ahead of the empty block.
  arrivals_.reset();
  pipes_.clear();
  interfaces_.clear();
  captures_.clear();
  queue_.sync([] {});  // what was queued for the handles and the notification has run
}

void HostProbe::run() {
  compactText(host_.tree());
  for (const auto& pipe : pipes_) {
    uint8_t buffer[64];
    pipe->transfer(buffer, 0ms);
    std::string error;
    pipe->clearStall(&error);
  }

  std::unique_ptr<Iterator> devices;
  if (host_.getMatchingServices(serviceMatching(kDeviceClass), &devices) != kReturnSuccess ||
      !devices) {
    return;
  }
  while (auto device = devices->next()) {
    host_.property(device, "locationID");
    host_.property(device, "USB Serial Number");
    uint64_t id = 0;
    if (host_.registryEntryId(device, &id) == kReturnSuccess) {
      host_.getMatchingService(registryEntryIdMatching(id));
    }
    host_.waitQuiet(device, 1ms);
    auto opened = host_.openDevice(device, CaptureOption::kDeviceCapture, queue_, {});
    if (!opened.handle && !captures_.empty()) {
      // Captured already, perhaps: give the devices back and open again, so that every run
      // reads what the device scripts for an open.
      captures_.clear();
      opened = host_.openDevice(device, CaptureOption::kDeviceCapture, queue_, {});
    }
    // A device that would not open even on the second try still has its children walked below.
    if (opened.handle) keep(&captures_, opened.handle);

    auto children = host_.childIterator(device, kServicePlane);
    while (auto child = children ? children->next() : nullptr) {
      if (host_.conformsTo(child, kInterfaceClass)) {
        useInterface(child);
      } else {
        host_.property(child, "IOUserClientCreator");
      }
    }
  }
}

void HostProbe::useInterface(const ObjectRef& interface) {
  auto drivers = host_.childIterator(interface, kServicePlane);
  while (drivers && drivers->next()) {
  }
  auto opened = host_.openInterface(interface, queue_, {});
  if (!opened.handle) return;
  auto& handle = *opened.handle;
  keep(&interfaces_, opened.handle);

  auto own = handle.interfaceDescriptor();
  auto configuration = handle.configurationDescriptor();
  if (own && configuration) {
    std::optional<std::span<const uint8_t>> endpoint;
    // Each pass gives back the endpoint just found to get the next; an empty value both starts and
    // ends the walk.
    while ((endpoint = nextEndpointDescriptor(*configuration, *own, endpoint))) {
      std::string error;
      auto pipe = handle.copyPipe(endpointAddress(*endpoint), &error);
      if (!pipe) continue;
      uint8_t buffer[512];
      pipe->transfer(buffer, 0ms);
      keep(&pipes_, pipe);
    }
  }
  uint8_t status[64];
  // The index is the interface number, byte 2 of its descriptor: 1 there asks interface 1, and a
  // missing or shorter descriptor asks interface 0.
  DeviceRequest request{0xA1, 0x67, 0,
                        static_cast<uint16_t>(own && own->size() > 2 ? (*own)[2] : 0), 4};
  handle.sendDeviceRequest(request, status, 0ms);
}

}  // namespace tavik::fuzz
