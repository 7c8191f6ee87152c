#pragma once

// tavik-client's logic, apart from its socket: the command line, the help text, the readable
// view of the status report, the explanation of a refusal and the exit status.

#include <sys/types.h>

#include <iosfwd>
#include <optional>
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
// from TAVIK_USB_HELPER_SOCKET when set). OP FIELD=VALUE... builds the request: the number fields
// ("vendorId", "productId", "location", "pid") take decimal or 0x-hexadecimal numbers, the text
// fields ("serial", "owner", "id", "mode", "mac", "interface") take the value as text, and any
// other field a 0x-number, a JSON value, or else text.
ClientParse parseClientArgs(const std::vector<std::string>& args, std::string socketPath);

// The text of -h/--help: usage, options, every op with its fields, the exit status.
std::string clientHelp();

// A number written in decimal (any JSON number) or as 0x-hexadecimal (unsigned 64-bit).
std::optional<Json> parseNumberText(const std::string& text);

// The reply as a person reads it, for a terminal: tables of devices and sessions for a status
// report ("list") or a session list ("vmnet.list"), of interfaces for "vmnet.interfaces", and a
// short line for the success of any other op ("captured 1452:591:KB0001"). Nothing for a reply
// without "ok" true. Tables fit in 100 columns unless `wide`.
std::optional<std::string> replyText(const Json& request, const Json& reply, bool wide = false);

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
