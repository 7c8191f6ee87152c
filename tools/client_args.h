#pragma once

// tavik-client's command line: its options, the request it names, and the help text.

#include <string>
#include <vector>

#include "core/json.h"

namespace tavik::tools {

enum class ReplyView {
  kAuto,  // a table for "list" and "vmnet.list" on a terminal, JSON otherwise
  kJson,  // pretty-printed JSON
  kRaw,   // the reply line exactly as it came
};

struct ClientCommand {
  bool help = false;
  bool version = false;
  bool wide = false;  // every column of the sessions table, the socket path included
  ReplyView view = ReplyView::kAuto;
  std::string socketPath;
  Json request;  // the object sent, {"v": 1, "op": ...} unless given whole
};

struct ClientParse {
  ClientCommand command;
  std::string error;  // not empty: a usage error, said in these words
};

// Reads the arguments after the program name. `socketPath` is the default path (already taken
// from TAVIK_USB_HELPER_SOCKET when set). The words after the options build the request (see
// buildRequest in client_request.h).
ClientParse parseClientArgs(const std::vector<std::string>& args, std::string socketPath);

// The text of -h/--help: usage, options, every op with its fields, the exit status.
std::string clientHelp();

}  // namespace tavik::tools
