#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tavik::os {

// Who is logged in at the console. Asked anew for every request.
class ConsoleUser {
 public:
  virtual ~ConsoleUser() = default;
  // The user id of the console user, or 0 when nobody is logged in there (or no one user is:
  // the group rule).
  virtual uint32_t consoleUid() = 0;
  // Whether the user is served as the console user is. Never root.
  virtual bool serves(uint32_t uid) { return uid != 0 && uid == consoleUid(); }
  // The rule in force, fixed at start: "seat0", or "group:NAME".
  virtual std::string rule() const { return "seat0"; }
  // Whether, as things stand, the daemon's own user is served for want of anyone at the seat (a
  // daemon that is not root, nobody at seat0).
  virtual bool servesOwnUserNow() { return false; }
};

// The active user of seat0 as systemd-logind publishes it. A daemon that is not root and finds
// no seat user answers its own uid (a developer's machine or a container without a seat); as
// root, no seat user means 0, so nobody is served.
std::unique_ptr<ConsoleUser> makeSeatConsoleUser();

// For hosts where nobody sits at seat0 (TAVIK_CONSOLE_GROUP): the members of the group, by the
// user database (its members and the users whose primary group it is), looked up anew for every
// request; root never. A group that does not exist serves nobody.
std::unique_ptr<ConsoleUser> makeGroupConsoleUser(std::string group);

}  // namespace tavik::os
