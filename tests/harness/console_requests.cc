/*
 * Builds requests for the daemon as JSON, sends them as the console uid and parses the replies,
 * all through consoleCall.
 */
#include "harness/console_requests.h"

#include "harness/client.h"
#include "harness/namespaces.h"

namespace tavik::testing {

Json consoleCall(const Json& request) {
  auto reply = parseJson(testing::request(compactText(request), kConsoleUid));
  return reply ? *reply : Json();
}

Json startSharedSession(const std::string& id, const std::string& mac) {
  return consoleCall(
      {{"v", 1}, {"op", "vmnet.start"}, {"id", id}, {"mode", "shared"}, {"mac", mac}});
}

// A session entry without the "connected" flag counts as not connected, and a reply without
// "sessions" gives 0.
int connectedSessions() {
  int n = 0;
  for (const auto& s :
       consoleCall({{"v", 1}, {"op", "vmnet.list"}}).value("sessions", Json::array()))
    if (s.value("connected", false)) ++n;
  return n;
}

}  // namespace tavik::testing
