#include "usb/interface_hold.h"

#include <array>
#include <vector>

#include "core/log.h"
#include "usb/host/descriptors.h"
#include "usb/release.h"

namespace tavik::usb {
namespace {

constexpr size_t kDrainReadBytes = 65536;
// Bounds the drain of an endpoint that never runs dry: 64 reads of 65536 bytes stop at 4194304
// bytes.
constexpr int kDrainReadsPerEndpoint = 64;

// Bytes 5, 6 and 7 of an interface descriptor are its class, subclass and protocol. The size test
// must come first, since a shorter descriptor would be read past its end.
bool isStillImage(const std::vector<uint8_t>& descriptor) {
  return descriptor.size() >= 9 && descriptor[5] == 6 && descriptor[6] == 1 && descriptor[7] == 1;
}

}  // namespace

void holdInterfaces(UsbContext& context, const std::string& key, const host::ObjectRef& device,
                    HoldKind kind) {
  TAVIK_ASSERT_ON_QUEUE(context.queue);
  auto& host = context.host;
  auto children = host.childIterator(device, host::kServicePlane);
  if (!children) return;

  HeldInterfaceList list;
  while (auto child = children->next()) {
    if (!host.conformsTo(child, host::kInterfaceClass)) continue;
    auto handler = [weak = context.weak_from_this(), key](host::HostObject& handle, uint32_t type,
                                                          uint64_t) {
      if (auto live = weak.lock()) {
        handleInterfaceMessage(*live, key, handle, type);
      } else if (type == host::kMessageServiceIsTerminated) {
        handle.destroy();
      }
    };
    auto opened = host.openInterface(child, context.queue, std::move(handler));
    if (opened.handle) {
      list.handles.push_back(std::move(opened.handle));
    } else {
      logLine("%@: could not hold an interface: %@", key, opened.error);
    }
  }
  children.reset();

  for (const auto& handle : list.handles) {
    if (kind == HoldKind::kNewCapture) {
      checkStillImage(context, key, *handle, context.timings.stillImageLimitSeconds);
    }
  }
  if (list.handles.empty()) return;

  // Recorded only now, after every check, so no termination handler sees a half-built list.
  list.id = ++context.lastListId;
  uint64_t listId = list.id;
  context.registry.heldInterfaces[key] = std::move(list);
  context.queue.after(context.timings.holdLimit, [weak = context.weak_from_this(), key, listId] {
    if (auto live = weak.lock()) holdLimitReached(*live, key, listId);
  });
}

void checkStillImage(UsbContext& context, const std::string& key, host::InterfaceHandle& handle,
                     double limitSeconds) {
  auto descriptor = handle.interfaceDescriptor();
  if (!descriptor || !isStillImage(*descriptor)) return;
  uint8_t number = (*descriptor)[2];
  auto& clock = context.clock;
  auto start = clock.now();
  auto timeout = context.timings.statusTimeout;

  // A status of 0 stands for silence throughout, so any other value, an error code included, ends
  // the check.
  uint16_t status = stillImageStatus(handle, number, timeout);
  if (status == 0) {
    uint64_t drained = drainBulkEndpoints(context, key, handle);
    status = stillImageStatus(handle, number, timeout);
    logLine("%@: still-image responder silent; drained %lu bytes; status now 0x%04x (%.2f s)", key,
            drained, status, clock.secondsSince(start));
  }
  // The limit is tested only before a pause, so the last round may overrun it: with 0.30 s
  // timeouts and 0.20 s pauses, a round begun at 4.60 s ends at 5.10 s.
  while (status == 0 && clock.secondsSince(start) < limitSeconds) {
    clock.sleepFor(context.timings.statusPause);
    status = stillImageStatus(handle, number, timeout);
  }
  logLine("%@: still-image interface %u: status 0x%04x after %.2f s", key, number, status,
          clock.secondsSince(start));
}

uint16_t stillImageStatus(host::InterfaceHandle& handle, uint8_t interfaceNumber,
                          std::chrono::nanoseconds timeout) {
  std::array<uint8_t, 64> answer{};
  host::DeviceRequest request{0xA1, 0x67, 0, interfaceNumber, 64};
  auto result = handle.sendDeviceRequest(request, answer, timeout);
  // Bytes 2 and 3 hold the code, so an answer of fewer than 4 bytes has none and counts as
  // silence.
  if (!result.ok || result.bytesTransferred < 4) return 0;
  // Low byte first: 0x01 then 0x20 gives 0x2001.
  return static_cast<uint16_t>(answer[2] | answer[3] << 8);
}

uint64_t drainBulkEndpoints(UsbContext& context, const std::string& key,
                            host::InterfaceHandle& handle) {
  uint64_t total = 0;
  auto configuration = handle.configurationDescriptor();
  auto interface = handle.interfaceDescriptor();
  if (!configuration || !interface) return 0;
  std::optional<std::span<const uint8_t>> endpoint;
  while ((endpoint = host::nextEndpointDescriptor(*configuration, *interface, endpoint))) {
    if (host::endpointType(*endpoint) != host::kEndpointTypeBulk) continue;
    uint8_t address = host::endpointAddress(*endpoint);
    std::string error;
    auto pipe = handle.copyPipe(address, &error);
    if (!pipe) {
      logLine("%@: no pipe for endpoint 0x%02x: %@", key, address, error);
      continue;
    }
    if (host::endpointDirection(*endpoint) == host::kEndpointDirectionIn) {
      for (int read = 0; read < kDrainReadsPerEndpoint; ++read) {
        std::vector<uint8_t> buffer(kDrainReadBytes);
        auto result = pipe->transfer(buffer, context.timings.drainTimeout);
        if (!result.ok) break;
        total += result.bytesTransferred;
        // A short read means the endpoint is empty for now: 100000 bytes come as 65536 and then
        // 34464, and the loop ends after two reads.
        if (result.bytesTransferred < kDrainReadBytes) break;
      }
    }
    // Reached by OUT pipes too, and after a failed read, which only ends the reading of that
    // endpoint.
    pipe->clearStall(nullptr);
  }
  return total;
}

void handleInterfaceMessage(UsbContext& context, const std::string& key, host::HostObject& handle,
                            uint32_t messageType) {
  TAVIK_ASSERT_ON_QUEUE(context.queue);
  if (messageType != host::kMessageServiceIsTerminated) return;
  // The entry may be missing, for instance after a handoff; then only the handle is destroyed.
  auto it = context.registry.heldInterfaces.find(key);
  if (it != context.registry.heldInterfaces.end()) {
    // The entry stays, even when its list becomes empty.
    std::erase_if(it->second.handles, [&](const auto& held) { return held->id() == handle.id(); });
  }
  handle.destroy();
}

void holdLimitReached(UsbContext& context, const std::string& key, uint64_t listId) {
  TAVIK_ASSERT_ON_QUEUE(context.queue);
  auto it = context.registry.heldInterfaces.find(key);
  // No entry means the hold has ended, and another id means a newer hold with its own timer. An
  // entry whose handles have all terminated still passes.
  if (it == context.registry.heldInterfaces.end() || it->second.id != listId) return;
  logLine("%@: no handoff in 10 s", key);
  handOff(context, key);
}

}  // namespace tavik::usb
