#pragma once

#include <cstdint>

#include "core/json.h"
#include "vmnet/session_registry.h"

namespace tavik::vmnet {

// The "vmnet." requests. Runs on the service queue.
// Not built yet: every request is answered {"ok": false, "error": "unknown op"}.
class VmnetRouter {
 public:
  explicit VmnetRouter(SessionRegistry& registry) : registry_(registry) {}
  Json handle(const Json& request, uint32_t peerUid);

 private:
  SessionRegistry& registry_;
};

}  // namespace tavik::vmnet
