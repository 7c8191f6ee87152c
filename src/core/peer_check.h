#pragma once

#include <string>

#include "os/code_identity.h"

namespace tavik {

struct PeerCheckResult {
  bool pass = false;
  std::string reason;  // why the peer was refused
};

// The requirement a peer's code must satisfy: signed under the generic anchor by the team.
std::string peerRequirementText(const std::string& ownTeam);

// Whether the process behind a connection is signed by the daemon's own team: its identity is
// taken from the connection itself, its running code must satisfy peerRequirementText(). The
// reasons of a refusal are "no peer audit token", "peer code object unavailable", "requirement"
// and "peer is not signed by team T (status)". Runs on the acceptor thread; keeps nothing between
// connections, and releases everything it obtained before it returns.
PeerCheckResult checkPeerSignature(os::CodeIdentity& identity, int connection,
                                   const std::string& ownTeam);

}  // namespace tavik
