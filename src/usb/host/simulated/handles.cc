/*
 * Carries out the calls on objects a caller got from a match or an open: taking matched nodes,
 * giving a device back, granting access, reading pipes and sending device requests. They all work
 * on one shared HostState under its mutex, and the simulated waits start only after it is
 * released. Reads through a pipe use up the endpoint's scripted data and set the interface's
 * drained flag, which sendDeviceRequest may need before it answers. destroy takes a handle's marks
 * off the node once, whether it is called directly or by the destructor.
 */
#include "usb/host/simulated/handles.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace tavik::usb::host::sim {

namespace {

// Starts at 1 because a device's captureHandle uses 0 for "not captured".
std::atomic<uint64_t> nextHandleId{1};

}  // namespace

ObjectRef SimulatedNotification::next() {
  std::lock_guard lock(state_->mutex);
  if (pending.empty()) {
    armed = true;  // drained: the next match calls back
    return nullptr;
  }
  auto node = std::move(pending.front());
  pending.pop_front();
  return state_->refTo(std::move(node));
}

SimulatedHandle::SimulatedHandle(std::shared_ptr<HostState> state, NodePtr node,
                                 os::SerialQueue queue, InterestHandler handler)
    : state_(std::move(state)),
      node_(std::move(node)),
      queue_(std::move(queue)),
      handler_(std::move(handler)),
      id_(nextHandleId++) {}

void SimulatedHandle::post(const std::shared_ptr<SimulatedHandle>& self, uint32_t message) {
  std::weak_ptr<SimulatedHandle> weak = self;
  queue_.async([weak, message] {
    // The strong reference lasts until the handler has returned. If it is the last one, the
    // destructor then runs with the mutex free, which it needs because destroy locks it.
    auto handle = weak.lock();
    if (!handle) return;
    InterestHandler handler;
    {
      std::lock_guard lock(handle->state_->mutex);
      handler = handle->handler_;  // a copy: the handler may destroy the handle
    }
    if (handler) handler(handle->object(), message, 0);
  });
}

void SimulatedCaptureHandle::destroy(DestroyOption option) {
  // Declared before the lock, so it is destroyed after the unlock: whatever the handler captured
  // may run code of its own when it goes.
  InterestHandler dropped;
  std::lock_guard lock(state_->mutex);
  // The destructor calls destroy again with kNone; this return keeps that from counting twice or
  // replacing the option of an explicit call.
  if (destroyed_) return;
  destroyed_ = true;
  dropped = std::move(handler_);
  auto& device = *node_->device;
  device.destroys++;
  device.lastDestroyOption = static_cast<int>(option);
  // Only the handle that holds the device may release it, so a stale one leaves a later capture
  // alone.
  if (device.captureHandle == id_) {
    // The device goes back to the system: the own client leaves, the drivers return.
    device.captureHandle = 0;
    device.ownClient = nullptr;
    device.detachAt.reset();
    device.accessFor.reset();
  }
}

bool SimulatedCaptureHandle::grantAccess(uint32_t uid, std::string* error) {
  std::lock_guard lock(state_->mutex);
  auto& device = *node_->device;
  if (destroyed_ || device.captureHandle != id_ || node_->terminated) {
    *error = "device is gone";
    return false;
  }
  // Zero withdraws the grant rather than naming user 0.
  if (uid == 0) {
    device.accessFor.reset();
  } else {
    device.accessFor = uid;
  }
  return true;
}

namespace {

// A pipe names its endpoint by address: a change may replace the interface's endpoints while the
// pipe is held, and then it reaches the new endpoint of that address, or none.
class SimulatedPipe : public Pipe {
 public:
  SimulatedPipe(std::shared_ptr<HostState> state, NodePtr interface, uint8_t address)
      : state_(std::move(state)), interface_(std::move(interface)), address_(address) {}

  Transfer transfer(std::span<uint8_t> data, std::chrono::nanoseconds timeout) override {
    {
      std::lock_guard lock(state_->mutex);
      if (interface_->terminated) return {false, 0, "device is gone"};
      auto& i = *interface_->interface;
      Endpoint* e = endpoint();
      if (!e) return {false, 0, "no such pipe"};
      // Counts every transfer that finds its endpoint, writes and timed-out reads included.
      e->reads++;
      // The top bit of a USB endpoint address means IN. Without it this is a write, which takes
      // the whole buffer at once.
      if ((e->address & 0x80) == 0) return {true, data.size(), ""};
      if (e->data != 0) {
        // Negative data never runs out; positive data is the number of bytes left. With 5 left and
        // a 3-byte buffer, the reads give 3 and then 2, the second sets drained, and a third waits
        // out the timeout.
        size_t n = e->data < 0 ? data.size() : std::min<size_t>(data.size(), e->data);
        std::memset(data.data(), 0xA5, n);
        if (e->data > 0) e->data -= static_cast<int64_t>(n);
        if (e->data == 0) i.drained = true;
        e->bytesRead += static_cast<int64_t>(n);
        return {true, n, ""};
      }
      i.drained = true;
    }
    state_->clock.sleepFor(timeout);
    return {false, 0, "transfer timed out"};
  }

  bool clearStall(std::string* error) override {
    std::lock_guard lock(state_->mutex);
    Endpoint* e = endpoint();
    if (!e) {
      if (error) *error = "no such pipe";
      return false;
    }
    e->clearStalls++;
    return true;
  }

 private:
  // Under the state's lock.
  Endpoint* endpoint() {
    // The pointer is good only while the lock is held, since a change may replace the endpoints.
    for (auto& e : interface_->interface->endpoints) {
      if (e.address == address_) return &e;
    }
    return nullptr;
  }

  std::shared_ptr<HostState> state_;
  NodePtr interface_;
  uint8_t address_;
};

}  // namespace

void SimulatedInterfaceHandle::destroy(DestroyOption /*option*/) {
  InterestHandler dropped;
  std::lock_guard lock(state_->mutex);
  if (destroyed_) return;
  destroyed_ = true;
  dropped = std::move(handler_);
  auto& i = *node_->interface;
  std::erase(i.handles, id_);
  std::erase(i.handleClients, client_);
}

std::optional<std::vector<uint8_t>> SimulatedInterfaceHandle::interfaceDescriptor() {
  std::lock_guard lock(state_->mutex);
  if (!node_->interface->descriptor) return std::nullopt;
  return interfaceDescriptorBytes(*node_->interface);
}

std::optional<std::vector<uint8_t>> SimulatedInterfaceHandle::configurationDescriptor() {
  std::lock_guard lock(state_->mutex);
  auto device = node_->interface->device.lock();
  if (!device) return std::nullopt;
  return state_->configurationDescriptor(*device);
}

Transfer SimulatedInterfaceHandle::sendDeviceRequest(const DeviceRequest& request,
                                                     std::span<uint8_t> data,
                                                     std::chrono::nanoseconds timeout) {
  uint16_t status = 0;
  size_t length = 4;
  {
    std::lock_guard lock(state_->mutex);
    auto& i = *node_->interface;
    // Refused requests count too, even on a terminated interface.
    i.deviceRequests++;
    if (node_->terminated) return {false, 0, "device is gone"};
    bool statusRequest =
        request.bmRequestType == 0xA1 && request.bRequest == 0x67 && request.wIndex == i.number;
    auto& r = i.responder;
    if (!statusRequest || r.mode == ResponderMode::kNone) return {false, 0, "pipe stalled"};
    auto now = state_->clock.now();
    // Set once, so kSilentFor measures from the first status request and not the latest. With
    // silentSeconds 2, a request 1 second later times out and one 2 seconds later is answered.
    if (!r.firstRequest) r.firstRequest = now;
    bool answers = false;
    switch (r.mode) {
      case ResponderMode::kAnswer:
        answers = true;
        break;
      case ResponderMode::kShort:
        answers = true;
        length = 2;
        break;
      case ResponderMode::kSilentUntilDrained:
        answers = i.drained;
        break;
      case ResponderMode::kSilentFor:
        answers = Seconds(now - *r.firstRequest).count() >= r.silentSeconds;
        break;
      default:
        break;
    }
    if (answers)
      status = r.status;
    else
      length = 0;
  }
  if (length == 0) {
    state_->clock.sleepFor(timeout);
    return {false, 0, "transaction timed out"};
  }
  // Two little-endian 16-bit values, the length 4 and the status: 0x2001 gives 04 00 01 20. A
  // kShort answer stops after the first two bytes.
  uint8_t answer[4] = {4, 0, static_cast<uint8_t>(status & 0xFF),
                       static_cast<uint8_t>(status >> 8)};
  size_t n = std::min({length, data.size(), size_t{request.wLength}});
  std::memcpy(data.data(), answer, n);
  return {true, n, ""};
}

std::shared_ptr<Pipe> SimulatedInterfaceHandle::copyPipe(uint8_t address, std::string* error) {
  std::lock_guard lock(state_->mutex);
  for (const auto& e : node_->interface->endpoints) {
    // The first endpoint with the address decides; one scripted without a pipe fails like a
    // missing one. The pipe holds the node and not this handle, so it can outlive the handle.
    if (e.address != address) continue;
    if (!e.pipe || node_->terminated) break;
    return std::make_shared<SimulatedPipe>(state_, node_, address);
  }
  if (error) *error = "no such pipe";
  return nullptr;
}

}  // namespace tavik::usb::host::sim
