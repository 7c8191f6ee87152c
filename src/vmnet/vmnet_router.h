#pragma once

#include <cstdint>

#include "core/json.h"
#include "vmnet/vmnet_sessions.h"

namespace tavik::vmnet {

// The "vmnet." requests: "vmnet.interfaces", "vmnet.list", "vmnet.start" and "vmnet.stop"; any
// other "vmnet." op is "unknown op". Runs on the service queue.
class VmnetRouter {
 public:
  explicit VmnetRouter(VmnetSessions& sessions) : sessions_(sessions) {}
  Json handle(const Json& request, uint32_t peerUid);

  // The interfaces a bridged session may use, each with its display and type texts.
  Json interfaces();
  Json stop(const Json& request);

 private:
  VmnetSessions& sessions_;
};

}  // namespace tavik::vmnet
