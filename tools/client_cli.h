#pragma once

// tavik-client's logic, apart from its socket: the command line (client_args.h), the readable
// view of the replies (reply_view.h), the explanation of a refusal (refusal_help.h), and here the
// program that puts them together with its exit status.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "client_args.h"
#include "core/json.h"

namespace tavik::tools {

// The exit status: 0 when the reply has "ok" true, 1 when it is a JSON object with "ok" not true,
// 2 for a usage error, no connection, no reply or a reply that is not a JSON object.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitNoAnswer = 2;
int exitStatusOf(const std::optional<Json>& reply);

struct ClientStreams {
  std::ostream& out;
  std::ostream& err;
  bool outIsTerminal = false;
};

// The whole program: parse, send, print, explain; returns the exit status.
int runClient(const std::vector<std::string>& args, const std::string& defaultSocket,
              ClientStreams streams);

}  // namespace tavik::tools
