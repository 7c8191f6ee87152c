#include "client_args.h"

#include <utility>

#include "client_request.h"

namespace tavik::tools {

ClientParse parseClientArgs(const std::vector<std::string>& args, std::string socketPath) {
  ClientParse p;
  p.command.socketPath = std::move(socketPath);
  std::vector<std::string> words;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool option = !optionsEnded && a.size() > 1 && a[0] == '-' &&
                  (a.find('=') == std::string::npos || a.rfind("--socket=", 0) == 0);
    if (!option) {
      words.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
    } else if (a == "-h" || a == "--help") {
      p.command.help = true;
    } else if (a == "--version") {
      p.command.version = true;
    } else if (a == "--wide") {
      p.command.wide = true;
    } else if (a == "--json") {
      p.command.view = ReplyView::kJson;
    } else if (a == "--raw") {
      p.command.view = ReplyView::kRaw;
    } else if (a == "--socket" || a == "-s") {
      if (i + 1 >= args.size()) {
        p.error = a + " needs a path";
        return p;
      }
      p.command.socketPath = args[++i];
    } else if (a.rfind("--socket=", 0) == 0) {
      p.command.socketPath = a.substr(9);
    } else {
      p.error = "unknown option " + a;
      return p;
    }
  }
  if (p.command.help || p.command.version) return p;
  auto built = buildRequest(words);
  p.command.request = std::move(built.request);
  p.error = std::move(built.error);
  return p;
}

std::string clientHelp() {
  return R"(usage: tavik-client [OPTIONS] OP [FIELD=VALUE...]
       tavik-client [OPTIONS] '{"v": 1, "op": OP, ...}'
       tavik-client -h | --help

Sends one request to tavik-usb-helper and prints its reply. OP FIELD=VALUE... makes
{"v": 1, "op": OP, FIELD: VALUE...}.

options:
  --socket PATH, -s PATH  the daemon's socket (default: $TAVIK_USB_HELPER_SOCKET, else
                          /var/run/tavik-usb-helper.sock)
  --json                  print the reply as indented JSON, also for list (the default when
                          standard output is not a terminal)
  --raw                   print the reply line exactly as it came
  --wide                  tables with every column (the sessions' socket paths, ARP fixes, ages)
  --version               the version of tavik-client
  -h, --help              this text

ops and their fields ([...] optional):
  list               the status report: captured, lost and held devices, vmnet sessions
  devices            every USB device of the host with the fields the requests take (from
                     sysfs, answered by the client itself) and what the daemon has captured
  capture            vendorId productId [serial] [pid]
                     capture the device now and whenever it comes back, until released;
                     pid: the engine expected to open it (its interfaces are let go then)
  captureExact       vendorId productId [serial] location owner pid
                     capture the one device at location for owner (a name) and its process pid;
                     released when that process ends
  release            vendorId productId [serial]      give the device back to the host
  releaseExact       vendorId productId [serial] owner
  handoff            vendorId productId [serial]      let go of its interfaces for the engine
  handoffExact       vendorId productId [serial] owner
  vmnet.interfaces   the host's interfaces that bridged mode can use
  vmnet.list         the vmnet sessions
  vmnet.start        id mode mac [interface]
                     id: a UUID; mode: shared or bridged (then interface: a bridge);
                     mac: 6 lower-case hex pairs, 02:00:00:00:00:01
  vmnet.stop         id
  vmnet.attach       mode [interface] [id] [mac]
                     a hand-over session: the device's descriptor comes with the reply, for
                     an engine; tavik-client has none, so the session ends as it exits
                     (QEMU attaches with /usr/lib/tavik-usb-helper/tavik-net-helper)

An OP that is none of these (letter case counts) is a usage error; nothing is sent.

fields: vendorId, productId, location and pid are numbers, in decimal or 0x-hexadecimal
(vendorId=0x05ac); serial, owner, id, mode, mac and interface are texts as written; any other
field is a 0x-number, a JSON value (true, 3, "text") or else text. The device key in replies is
vendorId:productId:serial in decimal, the serial part empty without one.

output: on a terminal, list, vmnet.list and vmnet.interfaces show tables, any other success a
short line ("captured 1452:591:KB0001"), and a failure "tavik-client: ERROR" on standard error.
With --json, or when standard output is not a terminal, the reply is printed as JSON. A
"not console user" or "unsigned-client: ..." reply is followed, on standard error, by what this
client can see of the reason and the ways out.

exit status:
  0  the reply has "ok" true
  1  the reply has "ok" false (the daemon refused or failed; its "error" says why)
  2  a usage error, no connection, no reply, or a reply that is not a JSON object
)";
}

}  // namespace tavik::tools
