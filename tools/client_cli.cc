#include "client_cli.h"

#include <pwd.h>
#include <sys/xattr.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ostream>

#include "device_list.h"
#include "unix_exchange.h"

namespace tavik::tools {
namespace {

enum class FieldKind { kNumber, kText };

struct FieldKindOf {
  const char* name;
  FieldKind kind;
};

constexpr FieldKindOf kKnownFields[] = {
    {"vendorId", FieldKind::kNumber}, {"productId", FieldKind::kNumber},
    {"location", FieldKind::kNumber}, {"pid", FieldKind::kNumber},
    {"serial", FieldKind::kText},     {"owner", FieldKind::kText},
    {"id", FieldKind::kText},         {"mode", FieldKind::kText},
    {"mac", FieldKind::kText},        {"interface", FieldKind::kText},
};

const FieldKind* kindOf(const std::string& name) {
  for (const auto& f : kKnownFields) {
    if (name == f.name) return &f.kind;
  }
  return nullptr;
}

std::optional<Json> fieldValue(const std::string& name, const std::string& text,
                               std::string* error) {
  const FieldKind* kind = kindOf(name);
  if (kind && *kind == FieldKind::kText) return Json(text);
  if (auto number = parseNumberText(text)) return number;
  if (kind) {
    *error = name + ": not a number (decimal or 0x-hexadecimal): " + text;
    return std::nullopt;
  }
  if (auto value = parseJson(text)) return value;
  return Json(text);
}

std::string userText(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  if (uid == 0) return text + " (root)";
  if (const passwd* pw = ::getpwuid(uid)) text += std::string(" (") + pw->pw_name + ")";
  return text;
}

// Columns padded to their widest cell, two blanks apart, every line indented by two.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& row : rows) {
    width.resize(std::max(width.size(), row.size()));
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line = " ";
    for (size_t c = 0; c < row.size(); ++c) {
      line += " " + row[c];
      if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 1, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string text(const Json& value) {
  return value.is_null() ? "-" : valueText(value);
}

// A member of an object, null when absent; reading never throws whatever the member holds.
Json member(const Json& object, const char* name) {
  if (!object.is_object()) return Json();
  auto it = object.find(name);
  return it == object.end() ? Json() : *it;
}

bool isTrue(const Json& object, const char* name) {
  return member(object, name) == Json(true);
}

// "1452:591:KB0001" read back as "05ac:024f": the ids of a device key in the usual hex form.
std::string hexIds(const std::string& key) {
  size_t first = key.find(':');
  size_t second = first == std::string::npos ? first : key.find(':', first + 1);
  if (second == std::string::npos) return "";
  auto hex = [](std::string_view decimal) -> std::string {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(decimal.data(), decimal.data() + decimal.size(), v);
    if (ec != std::errc() || end != decimal.data() + decimal.size() || v > 0xFFFF) return "?";
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04llx", static_cast<unsigned long long>(v));
    return buf;
  };
  std::string_view k(key);
  return hex(k.substr(0, first)) + ":" + hex(k.substr(first + 1, second - first - 1));
}

std::vector<std::string> strings(const Json& reply, const char* name) {
  std::vector<std::string> out;
  auto it = reply.find(name);
  if (it == reply.end() || !it->is_array()) return out;
  for (const auto& v : *it) out.push_back(valueText(v));
  return out;
}

std::string devicesTable(const Json& reply) {
  auto captured = strings(reply, "captured"), lost = strings(reply, "lost"),
       held = strings(reply, "held");
  std::vector<std::string> keys;
  for (const auto* list : {&captured, &lost, &held}) {
    for (const auto& k : *list) {
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
  }
  if (keys.empty()) return "USB devices: none captured or asked for\n";
  std::vector<std::vector<std::string>> rows = {{"DEVICE KEY", "VID:PID", "STATE"}};
  auto in = [](const std::vector<std::string>& list, const std::string& k) {
    return std::find(list.begin(), list.end(), k) != list.end();
  };
  for (const auto& k : keys) {
    std::vector<std::string> states;
    if (in(captured, k)) states.push_back("captured");
    if (in(held, k)) states.push_back("interfaces held");
    if (in(lost, k)) states.push_back("lost: unplugged, captured again when it comes back");
    if (in(captured, k) && !in(held, k)) states.push_back("handed off");
    std::string state;
    for (const auto& s : states) state += (state.empty() ? "" : ", ") + s;
    rows.push_back({k, hexIds(k), state});
  }
  return "USB devices (key: vendorId:productId:serial, in decimal)\n" + table(rows);
}

// A count as a person reads it at a glance: exact up to 99999, then three figures and a unit
// ("988k", "1.2M", "123M"). Anything but a whole number as it is.
std::string shortCount(const Json& value) {
  if (!value.is_number_unsigned() && !value.is_number_integer()) return text(value);
  double n = value.get<double>();
  if (n < 100000) return text(value);
  const char* units[] = {"k", "M", "G", "T", "P", "E"};
  int unit = -1;
  do {
    n /= 1000;
    ++unit;
  } while (n >= 999.5 && unit < 5);
  char buf[32];
  std::snprintf(buf, sizeof buf, n < 9.95 ? "%.1f%s" : "%.0f%s", n, units[unit]);
  return buf;
}

// "12", or "12 +3" with frames dropped.
std::string countWithDrops(const Json& session, const char* count, const char* dropped) {
  std::string out = shortCount(member(session, count));
  Json drops = member(session, dropped);
  if (drops.is_number() && drops != Json(0)) out += " +" + shortCount(drops);
  return out;
}

// The narrow table fits in 100 columns: the session's network (its bridge, or "shared"), its
// engine and its counts at a glance. --wide shows every field exactly, in a column of its own.
std::string sessionsTable(const Json& sessions, bool wide) {
  if (!sessions.is_array() || sessions.empty()) return "vmnet sessions: none\n";
  std::vector<std::vector<std::string>> rows;
  if (wide) {
    rows.push_back({"VM ID", "MODE", "INTERFACE", "MAC", "ENGINE", "TO GUEST", "DROPPED",
                    "FROM GUEST", "DROPPED", "ARP FIX", "SECONDS", "SOCKET"});
  } else {
    rows.push_back({"VM ID", "NETWORK", "ENGINE", "TO GUEST", "FROM GUEST"});
  }
  for (const auto& s : sessions) {
    if (!s.is_object()) continue;
    std::string engine = isTrue(s, "connected") ? "connected" : "waiting";
    if (!wide) {
      Json bridge = member(s, "interface");
      rows.push_back({text(member(s, "id")),
                      bridge.is_string() ? text(bridge) : text(member(s, "mode")), engine,
                      countWithDrops(s, "toGuest", "toGuestDropped"),
                      countWithDrops(s, "fromGuest", "fromGuestDropped")});
      continue;
    }
    char seconds[32] = "-";
    if (auto it = s.find("seconds"); it != s.end() && it->is_number()) {
      std::snprintf(seconds, sizeof seconds, "%.1f", it->get<double>());
    }
    rows.push_back({text(member(s, "id")), text(member(s, "mode")), text(member(s, "interface")),
                    text(member(s, "mac")), engine, text(member(s, "toGuest")),
                    text(member(s, "toGuestDropped")), text(member(s, "fromGuest")),
                    text(member(s, "fromGuestDropped")), text(member(s, "hostArpBroadcast")),
                    seconds, text(member(s, "socket"))});
  }
  return "vmnet sessions\n" + table(rows);
}

std::string interfacesTable(const Json& interfaces) {
  if (!interfaces.is_array() || interfaces.empty()) return "bridgeable interfaces: none\n";
  std::vector<std::vector<std::string>> rows = {{"NAME", "TYPE", "DISPLAY"}};
  for (const auto& i : interfaces) {
    rows.push_back({text(member(i, "name")), text(member(i, "type")), text(member(i, "display"))});
  }
  return "bridgeable interfaces\n" + table(rows);
}

// The device key a USB request names, as the daemon makes it.
std::string requestKey(const Json& request) {
  Json serial = member(request, "serial");
  return text(member(request, "vendorId")) + ":" + text(member(request, "productId")) + ":" +
         (serial.is_null() ? "" : valueText(serial));
}

// One line for the success of an op that has no table.
std::string successLine(const Json& request, const Json& reply) {
  std::string op = valueText(member(request, "op"));
  bool already = isTrue(reply, "already");
  if (op == "capture" || op == "captureExact") {
    return (already ? "already captured " : "captured ") + requestKey(request) + "\n";
  }
  if (op == "release" || op == "releaseExact") return "released " + requestKey(request) + "\n";
  if (op == "handoff" || op == "handoffExact") return "handed off " + requestKey(request) + "\n";
  std::string id = text(member(request, "id"));
  if (op == "vmnet.start") {
    return "started " + id + ": the engine connects to " + text(member(reply, "socket")) +
           " (max packet " + text(member(reply, "maxPacket")) + ", mtu " +
           text(member(reply, "mtu")) + ")\n";
  }
  if (op == "vmnet.stop") {
    return member(reply, "stopped") == Json(0) ? "no session " + id + "\n" : "stopped " + id + "\n";
  }
  return "ok\n";
}

std::string readLink(const char* path) {
  char buf[4096];
  ssize_t n = ::readlink(path, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(path);
}

std::string explainConsoleUser(const RefusalFacts& f) {
  std::string out =
      "tavik-client: refused: the daemon serves only the user logged in at the console (the "
      "active user of seat0), and never root.\n";
  out += "  this client runs as " + userText(f.clientUid) + "\n";
  out += "  the console user: " +
         (f.consoleUid ? userText(*f.consoleUid) : std::string("none (nobody on seat0)")) + "\n";
  // Whom the daemon serves follows from its own user: as root, the console user or nobody; as
  // another user, the console user or, with none, that user.
  std::optional<uid_t> served;
  if (f.daemonUid) {
    served = f.consoleUid ? f.consoleUid : (*f.daemonUid != 0 ? f.daemonUid : std::nullopt);
    out += "  the daemon (pid " + std::to_string(f.daemonPid) + ") runs as " +
           userText(*f.daemonUid) +
           ", so it serves: " + (served ? userText(*served) : std::string("nobody")) + "\n";
  }
  out += "  what to do:\n";
  if (f.clientUid == 0) {
    std::string id = served ? std::to_string(*served) : "UID";
    out += "    root is never served: run the client as " +
           (served ? userText(*served) : std::string("the console user")) +
           ", e.g. setpriv --reuid=" + id + " --regid=" + id + " --clear-groups tavik-client ...\n";
  } else if (served && *served == f.clientUid) {
    out += "    the daemon serves you now: the console user changed after it answered; ask again\n";
  } else if (served) {
    out += "    only " + userText(*served) + " is served: run the client as that user\n";
  }
  if (!f.consoleUid) {
    out +=
        "    nobody is at the console (a server, a container, an ssh login): as root, have the "
        "daemon serve a group's members instead, e.g. for uid " +
        std::to_string(f.clientUid != 0 ? f.clientUid : 1000) +
        ":\n"
        "      systemctl edit tavik-usb-helper   (Environment=TAVIK_CONSOLE_GROUP=GROUP, then "
        "restart it)\n"
        "    or run a daemon of your own, as yourself, on a socket of your own; it serves you:\n"
        "      export TAVIK_USB_HELPER_SOCKET=/tmp/tavik-$(id -u).sock; tavik-usb-helper &\n";
  }
  out += "  (README: \"When a request fails\"; tavik-client(1))\n";
  return out;
}

std::string explainUnsigned(const std::string& reason, const RefusalFacts& f) {
  std::string out = "tavik-client: refused by the peer check: ";
  const std::string head = "peer is not signed by team ";
  if (reason.rfind(head, 0) != 0) {
    if (reason == "no peer audit token") {
      out +=
          "the daemon could not tell which process this client is (it needs SO_PEERPIDFD, "
          "Linux 6.5 or later).\n";
    } else if (reason == "peer code object unavailable") {
      out +=
          "the daemon could not open this client's executable (" + f.clientExecutable +
          "): it may have been replaced or removed while running, or /proc is not the daemon's.\n";
    } else if (reason == "requirement") {
      out +=
          "the daemon's own team label holds a quote or a backslash; relabel the daemon's "
          "executable.\n";
    } else {
      out += reason + "\n";
    }
    return out + "  (README: \"When a request fails\"; tavik-client(1))\n";
  }
  std::string rest = reason.substr(head.size());
  size_t open = rest.rfind(" (");
  std::string team = open == std::string::npos ? rest : rest.substr(0, open);
  out += "this daemon is signed by team " + team +
         " and serves only clients whose executable carries the same team label "
         "(the extended attribute trusted.tavik.team).\n";
  out += "  this client: " + f.clientExecutable + ", team label: ";
  if (f.clientTeam) {
    out += f.clientTeam->empty() ? "none" : "\"" + *f.clientTeam + "\"";
  } else if (rest.ends_with("(-67062)")) {
    out += "none (-67062: not signed)";
  } else if (rest.ends_with("(-67050)")) {
    out += "another team's (-67050)";
  } else {
    out += "not readable by uid " + std::to_string(f.clientUid) + " (only root sees trusted.*)";
  }
  out += "\n  what to do:\n";
  out +=
      "    as root, give the client the daemon's team label:\n      setfattr -n trusted.tavik.team "
      "-v " +
      team + " " + f.clientExecutable + "\n";
  out +=
      "    or run a development build of the daemon (an executable without the label checks "
      "users only)\n";
  return out + "  (README: \"When a request fails\"; tavik-client(1))\n";
}

}  // namespace

std::optional<Json> parseNumberText(const std::string& text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t v = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data() + 2, end, v, 16);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return Json(v);
  }
  auto value = parseJson(text);
  if (value && value->is_number()) return value;
  return std::nullopt;
}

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
  if (words.empty()) {
    p.error = "no request: give an op (list, capture, vmnet.start, ...) or a JSON object";
    return p;
  }
  if (words[0][0] == '{' || words[0][0] == '[') {
    auto parsed = parseJson(words[0]);
    if (!parsed || !parsed->is_object()) {
      p.error = "not a JSON object: " + words[0];
    } else if (words.size() > 1) {
      p.error = "a JSON request stands alone; fields after it: " + words[1];
    } else {
      p.command.request = *parsed;
    }
    return p;
  }
  p.command.request = {{"v", 1}, {"op", words[0]}};
  for (size_t i = 1; i < words.size(); ++i) {
    size_t eq = words[i].find('=');
    if (eq == std::string::npos || eq == 0) {
      p.error = "not a FIELD=VALUE: " + words[i];
      return p;
    }
    std::string name = words[i].substr(0, eq);
    auto value = fieldValue(name, words[i].substr(eq + 1), &p.error);
    if (!value) return p;
    p.command.request[name] = *value;
  }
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

std::optional<std::string> replyText(const Json& request, const Json& reply, bool wide) {
  if (!reply.is_object() || !isTrue(reply, "ok")) return std::nullopt;
  Json op = member(request, "op");
  if (op == "list") {
    std::string out = "tavik-usb-helper: protocol " + text(member(reply, "protocol")) +
                      ", install mode " + text(member(reply, "managed")) + ", peer check " +
                      text(member(reply, "peerCheck")) + ", serving " +
                      text(member(reply, "console")) + "\n\n";
    return out + devicesTable(reply) + "\n" + sessionsTable(member(reply, "vmnet"), wide);
  }
  if (op == "vmnet.list") return sessionsTable(member(reply, "sessions"), wide);
  if (op == "vmnet.interfaces") return interfacesTable(member(reply, "interfaces"));
  return successLine(request, reply);
}

RefusalFacts currentRefusalFacts(std::optional<uid_t> daemonUid, pid_t daemonPid) {
  RefusalFacts f;
  f.clientUid = ::geteuid();
  uid_t seat = 0;
  if (sd_seat_get_active("seat0", nullptr, &seat) >= 0 && seat != 0) f.consoleUid = seat;
  f.daemonUid = daemonUid;
  f.daemonPid = daemonPid;
  f.clientExecutable = readLink("/proc/self/exe");
  char label[256];
  ssize_t n = ::getxattr("/proc/self/exe", "trusted.tavik.team", label, sizeof label);
  if (n >= 0) {
    f.clientTeam = std::string(label, static_cast<size_t>(n));
  } else if (f.clientUid == 0 && errno == ENODATA) {
    f.clientTeam = "";  // root sees every trusted.* label: there is none
  }
  return f;
}

std::string explainRefusal(const Json& reply, const RefusalFacts& facts) {
  if (!reply.is_object()) return "";
  auto error = reply.find("error");
  if (error == reply.end() || !error->is_string()) return "";
  const std::string& e = error->get_ref<const std::string&>();
  if (e == "not console user") return explainConsoleUser(facts);
  const std::string prefix = "unsigned-client: ";
  if (e.rfind(prefix, 0) == 0) return explainUnsigned(e.substr(prefix.size()), facts);
  return "";
}

int exitStatusOf(const std::optional<Json>& reply) {
  if (!reply || !reply->is_object()) return kExitNoAnswer;
  return isTrue(*reply, "ok") ? kExitOk : kExitRefused;
}

int runClient(const std::vector<std::string>& args, const std::string& defaultSocket,
              ClientStreams streams) {
  ClientParse parsed = parseClientArgs(args, defaultSocket);
  if (parsed.command.help) {
    streams.out << clientHelp();
    return kExitOk;
  }
  if (parsed.command.version) {
    streams.out << "tavik-client " TAVIK_VERSION "\n";
    return kExitOk;
  }
  if (!parsed.error.empty()) {
    streams.err
        << "tavik-client: " << parsed.error << "\n"
        << "usage: tavik-client [--socket PATH] [--json | --raw] [--wide] OP [FIELD=VALUE...]"
           " (tavik-client --help lists the ops)\n";
    return kExitNoAnswer;
  }
  const ClientCommand& c = parsed.command;
  if (member(c.request, "op") == "devices") return runDeviceList(c, streams);
  Exchange ex = exchange(c.socketPath, compactText(c.request) + "\n", SendEnd::kKeepOpen);
  if (ex.reply.empty()) {
    std::string why = !ex.error.empty() ? ex.error : "no reply from " + c.socketPath;
    streams.err << "tavik-client: " << why << "\n";
    if (!ex.connected) {
      streams.err << "  is the daemon running? It listens on /var/run/tavik-usb-helper.sock, or"
                     " on $TAVIK_USB_HELPER_SOCKET when not root (--socket PATH names another)\n";
    }
    return kExitNoAnswer;
  }
  std::string line = ex.reply;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  auto reply = parseJson(line);
  if (c.view == ReplyView::kRaw) {
    streams.out << ex.reply;
  } else if (!reply || !reply->is_object()) {
    streams.err << "tavik-client: the reply is not a JSON object: " << ex.reply << "\n";
    return kExitNoAnswer;
  } else if (c.view == ReplyView::kAuto && streams.outIsTerminal) {
    // For a person: the short form, and a failure where failures go.
    if (auto t = replyText(c.request, *reply, c.wide)) {
      streams.out << *t;
    } else {
      Json error = member(*reply, "error");
      streams.err << "tavik-client: " << (error.is_null() ? "the request failed" : text(error))
                  << "\n";
    }
  } else {
    streams.out << reply->dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  }
  if (reply) {
    streams.err << explainRefusal(
        *reply, currentRefusalFacts(ex.peer ? std::optional<uid_t>(ex.peer->uid) : std::nullopt,
                                    ex.peer ? ex.peer->pid : 0));
  }
  return exitStatusOf(reply);
}

}  // namespace tavik::tools
