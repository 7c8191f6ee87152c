/*
 * Decides whether a connection's peer is signed by a given team; the first of four steps to fail
 * ends the check with its own reason.
 */
#include "core/peer_check.h"

#include "core/log.h"

namespace tavik {

// The team goes between the quotes unescaped, so it must not contain a quote.
std::string peerRequirementText(const std::string& ownTeam) {
  return "anchor apple generic and certificate leaf[subject.OU] = \"" + ownTeam + "\"";
}

PeerCheckResult checkPeerSignature(os::CodeIdentity& identity, int connection,
                                   const std::string& ownTeam) {
  auto peer = identity.peerToken(connection);
  if (!peer) return {false, "no peer audit token"};
  auto code = identity.guestCode(*peer);
  if (!code) return {false, "peer code object unavailable"};
  auto requirement = identity.compileRequirement(peerRequirementText(ownTeam));
  if (!requirement) return {false, "requirement"};
  // Only 0 passes; another status ends up in the reason, as in "(-67050)".
  int status = identity.checkValidity(*code, *requirement);
  if (status != 0) {
    return {false, formatMessage("peer is not signed by team %@ (%d)",
                                 {toLogArg(ownTeam), toLogArg(status)})};
  }
  return {true, {}};
}

}  // namespace tavik
