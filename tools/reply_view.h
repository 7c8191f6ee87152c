#pragma once

// The replies as a person reads them on a terminal: tables and short lines.

#include <optional>
#include <string>

#include "core/json.h"

namespace tavik::tools {

// The reply as a person reads it, for a terminal: tables of devices and sessions for a status
// report ("list") or a session list ("vmnet.list"), of interfaces for "vmnet.interfaces", and a
// short line for the success of any other op ("captured 1452:591:KB0001"). Nothing for a reply
// without "ok" true. Tables fit in 100 columns unless `wide`.
std::optional<std::string> replyText(const Json& request, const Json& reply, bool wide = false);

// A member of an object, null when absent; reading never throws whatever the member holds.
Json member(const Json& object, const char* name);
// Whether the member is the JSON value true.
bool isTrue(const Json& object, const char* name);

}  // namespace tavik::tools
