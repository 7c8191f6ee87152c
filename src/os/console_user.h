#pragma once

#include <cstdint>
#include <memory>

namespace tavik::os {

// Who is logged in at the console. Asked anew for every request.
class ConsoleUser {
 public:
  virtual ~ConsoleUser() = default;
  // The user id of the console user, or 0 when nobody is logged in there.
  virtual uint32_t consoleUid() = 0;
};

// The active user of seat0 as systemd-logind publishes it. A daemon that is not root and finds
// no seat user answers its own uid (a developer's machine or a container without a seat); as
// root, no seat user means 0, so nobody is served.
std::unique_ptr<ConsoleUser> makeSeatConsoleUser();

}  // namespace tavik::os
