#pragma once

#include <string>

namespace tavik {

struct PeerCheckResult {
  bool pass = false;
  std::string reason;  // why the peer was refused
};

// Whether the process behind a connection is signed by the daemon's own team. Runs on the
// acceptor thread; keeps nothing between connections.
// Not built yet: every peer passes.
PeerCheckResult checkPeerSignature(int connection, const std::string& ownTeam);

}  // namespace tavik
