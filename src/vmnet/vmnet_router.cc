#include "vmnet/vmnet_router.h"

namespace tavik::vmnet {

Json VmnetRouter::handle(const Json& /*request*/, uint32_t /*peerUid*/) {
  (void)registry_;
  return errorReply("unknown op");
}

}  // namespace tavik::vmnet
