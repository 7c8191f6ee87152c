#include "core/peer_check.h"

namespace tavik {

PeerCheckResult checkPeerSignature(int /*connection*/, const std::string& /*ownTeam*/) {
  return {true, {}};
}

}  // namespace tavik
