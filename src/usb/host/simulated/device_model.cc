#include "usb/host/simulated/device_model.h"

#include <algorithm>

#include "usb/host/matching.h"
#include "usb/host/simulated/handles.h"

namespace tavik::usb::host::sim {

std::string creatorText(int32_t pid, const std::string& name) {
  return "pid " + std::to_string(pid) + ", " + name;
}

bool madeBy(Node& client, int32_t pid) {
  std::string prefix = "pid " + std::to_string(pid) + ",";
  return client.properties["IOUserClientCreator"].get<std::string>().starts_with(prefix);
}

namespace {

struct Ref : RegistryObject {
  Ref(NodePtr n, std::shared_ptr<std::atomic<long>> c) : node(std::move(n)), counter(std::move(c)) {
    ++*counter;
  }
  ~Ref() override { --*counter; }
  NodePtr node;
  std::shared_ptr<std::atomic<long>> counter;
};

}  // namespace

NodePtr nodeOf(const ObjectRef& object) {
  auto* ref = dynamic_cast<Ref*>(object.get());
  return ref ? ref->node : nullptr;
}

std::vector<uint8_t> interfaceDescriptorBytes(const InterfaceState& i) {
  return {9,
          kInterfaceDescriptorType,
          i.number,
          0,
          static_cast<uint8_t>(i.endpoints.size()),
          i.interfaceClass,
          i.subclass,
          i.protocol,
          0};
}

ObjectRef HostState::refTo(NodePtr node) {
  return std::make_shared<Ref>(std::move(node), references);
}

std::vector<NodePtr> HostState::childrenOf(const Node& node) const {
  std::vector<NodePtr> children;
  if (node.terminated) return children;
  if (node.device) {
    for (const auto& i : node.device->interfaces) children.push_back(i);
    for (const auto& c : node.device->userClients) children.push_back(c);
    if (node.device->ownClient) children.push_back(node.device->ownClient);
  } else if (node.interface) {
    auto device = node.interface->device.lock();
    if (device && driversAttached(*device->device)) {
      for (const auto& d : node.interface->drivers) children.push_back(d);
    }
    for (const auto& c : node.interface->handleClients) children.push_back(c);
  }
  return children;
}

bool HostState::matches(const Json& matching, const Node& node) const {
  if (node.terminated || !matching.is_object()) return false;
  for (const auto& [key, wanted] : matching.items()) {
    if (key == "IOProviderClass") {
      if (!wanted.is_string() || wanted.get<std::string>() != node.className) return false;
    } else if (key == "IORegistryEntryID") {
      if (wanted != node.registryId) return false;
      if (node.device && !node.device->registered) return false;
    } else if (!propertyMatches(node.properties, key, wanted)) {
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> HostState::configurationDescriptor(const Node& device) const {
  std::vector<uint8_t> bytes = {
      9, 2, 0, 0, static_cast<uint8_t>(device.device->interfaces.size()), 1, 0, 0x80, 50};
  for (const auto& node : device.device->interfaces) {
    const auto& i = *node->interface;
    auto descriptor = interfaceDescriptorBytes(i);
    bytes.insert(bytes.end(), descriptor.begin(), descriptor.end());
    for (const auto& e : i.endpoints) {
      uint16_t packet = e.type == kEndpointTypeBulk ? 512 : 64;
      bytes.insert(bytes.end(),
                   {7, kEndpointDescriptorType, e.address, e.type,
                    static_cast<uint8_t>(packet & 0xFF), static_cast<uint8_t>(packet >> 8), 0});
    }
  }
  bytes[2] = static_cast<uint8_t>(bytes.size() & 0xFF);
  bytes[3] = static_cast<uint8_t>(bytes.size() >> 8);
  return bytes;
}

void HostState::offerToNotifications(const NodePtr& device) {
  std::erase_if(notifications, [](const auto& w) { return w.expired(); });
  for (const auto& weak : notifications) {
    auto n = weak.lock();
    if (!n || !matches(n->matching, *device)) continue;
    n->pending.push_back(device);
    if (!n->armed) continue;
    n->armed = false;
    n->queue.async([weak] {
      // A notification removed meanwhile is not called back.
      if (auto live = weak.lock()) live->callback(*live);
    });
  }
}

void HostState::terminate(const NodePtr& node, std::vector<std::shared_ptr<SimulatedHandle>>* out) {
  node->terminated = true;
  std::erase_if(handles, [](const auto& w) { return w.expired(); });
  auto collect = [&](const NodePtr& target) {
    for (const auto& weak : handles) {
      auto h = weak.lock();
      if (h && h->node() == target) out->push_back(h);
    }
  };
  if (node->device) {
    for (const auto& i : node->device->interfaces) {
      i->terminated = true;
      collect(i);
    }
  }
  collect(node);
}

}  // namespace tavik::usb::host::sim
