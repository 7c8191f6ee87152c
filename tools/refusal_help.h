#pragma once

// What tavik-client says after a refusal it can explain: who it runs as, who sits at the console,
// whom the daemon serves, and the ways out.

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/json.h"

namespace tavik::tools {

// What the client can see for itself when a request is refused.
struct RefusalFacts {
  uid_t clientUid = 0;
  std::optional<uid_t> consoleUid;  // the active user of seat0; nothing when there is none
  std::optional<uid_t> daemonUid;   // from the connection; nothing when the kernel did not say
  pid_t daemonPid = 0;
  std::string clientExecutable;           // the client's own executable
  std::optional<std::string> clientTeam;  // its team label; nothing when unreadable (not root)
};

// The facts as they are now for this process; `daemon` from the connection, if known.
RefusalFacts currentRefusalFacts(std::optional<uid_t> daemonUid, pid_t daemonPid);

// For a "not console user" or "unsigned-client: ..." reply: what it means for this client and the
// ways out, as lines for standard error. Empty for any other reply.
std::string explainRefusal(const Json& reply, const RefusalFacts& facts);

}  // namespace tavik::tools
