#include "net_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <fstream>
#include <map>
#include <ostream>
#include <set>

#include "reply_view.h"
#include "unix_exchange.h"

namespace tavik::tools {
namespace {

constexpr const char* kName = "tavik-net-helper";

// The value of `--name=value` or of `--name value`; nullopt (with the error set) when missing.
std::optional<std::string> valueOf(const std::vector<std::string>& args, size_t* at,
                                   const std::string& name, std::string* error) {
  const std::string& word = args[*at];
  if (word.size() > name.size() && word.compare(0, name.size(), name) == 0 &&
      word[name.size()] == '=') {
    return word.substr(name.size() + 1);
  }
  if (*at + 1 >= args.size()) {
    *error = name + " needs a value";
    return std::nullopt;
  }
  return args[++*at];
}

bool isOption(const std::string& word, const std::string& name) {
  return word == name || (word.compare(0, name.size(), name) == 0 && word.size() > name.size() &&
                          word[name.size()] == '=');
}

std::optional<int> descriptorNumber(const std::string& text) {
  int value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The shells QEMU's helper string may go through before the helper runs.
bool isShell(const std::string& executable) {
  static const std::set<std::string> shells = {"sh", "dash", "bash", "ash", "busybox", "zsh"};
  return shells.count(executable) != 0;
}

std::string errorOf(const Json& reply) {
  Json error = member(reply, "error");
  return error.is_string() ? error.get<std::string>() : "the daemon refused the request";
}

// QEMU's option text: "type,key=value,...", a ",," standing for a comma in a value. The bare
// first element is kept under the key "".
std::map<std::string, std::string> qemuOptions(const std::string& text) {
  std::map<std::string, std::string> options;
  std::vector<std::string> parts(1);
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == ',' && at + 1 < text.size() && text[at + 1] == ',') {
      parts.back() += ',';
      ++at;
    } else if (text[at] == ',') {
      parts.emplace_back();
    } else {
      parts.back() += text[at];
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t equals = parts[i].find('=');
    if (equals == std::string::npos) {
      if (i == 0) options[""] = parts[i];
      continue;
    }
    options[parts[i].substr(0, equals)] = parts[i].substr(equals + 1);
  }
  return options;
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::optional<std::string> engineNicMac(const std::vector<std::string>& engineArgs,
                                        const std::string& bridge) {
  auto valueAfter = [&](size_t i, const char* option) {
    const std::string& word = engineArgs[i];
    return (word == option || word == std::string("-") + option) && i + 1 < engineArgs.size();
  };
  std::vector<std::optional<std::string>> served;  // the mac= of each NIC this helper serves
  std::vector<std::string> netdevIds;
  int nics = 0;
  for (size_t i = 0; i < engineArgs.size(); ++i) {
    bool nic = valueAfter(i, "-nic"), netdev = valueAfter(i, "-netdev");
    if (valueAfter(i, "-device") && qemuOptions(engineArgs[i + 1]).count("netdev")) ++nics;
    if (nic) ++nics;
    if (!nic && !netdev) continue;
    auto o = qemuOptions(engineArgs[i + 1]);
    if (!o.count("helper") || (o.count("br") ? o["br"] : "br0") != bridge) continue;
    if (nic) {
      served.push_back(o.count("mac") ? std::optional(o["mac"]) : std::nullopt);
    } else if (o.count("id")) {
      netdevIds.push_back(o["id"]);
    }
  }
  for (size_t i = 0; i < engineArgs.size(); ++i) {
    if (!valueAfter(i, "-device")) continue;
    auto o = qemuOptions(engineArgs[i + 1]);
    if (o.count("netdev") &&
        std::find(netdevIds.begin(), netdevIds.end(), o["netdev"]) != netdevIds.end()) {
      served.push_back(o.count("mac") ? std::optional(o["mac"]) : std::nullopt);
    }
  }
  if (served.size() != 1) return std::nullopt;
  if (served[0]) return lowerCase(*served[0]);
  if (nics == 1) return std::string("52:54:00:12:34:56");
  return std::nullopt;
}

std::vector<std::string> procCommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> words;
  for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
  return words;
}

HelperParse parseHelperArgs(const std::vector<std::string>& args,
                            const std::string& defaultSocket) {
  HelperParse parse;
  HelperOptions& o = parse.options;
  o.socketPath = defaultSocket;
  bool haveFd = false;
  for (size_t at = 0; at < args.size() && parse.error.empty(); ++at) {
    const std::string& word = args[at];
    std::optional<std::string> value;
    if (word == "--help" || word == "-h") {
      o.help = true;
    } else if (word == "--version") {
      o.version = true;
    } else if (word == "--use-vnet") {
      o.useVnet = true;
    } else if (isOption(word, "--fd")) {
      if (!(value = valueOf(args, &at, "--fd", &parse.error))) break;
      auto fd = descriptorNumber(*value);
      if (!fd) parse.error = "--fd: not a descriptor number: " + *value;
      o.fd = fd.value_or(-1);
      haveFd = true;
    } else if (isOption(word, "--br")) {
      if ((value = valueOf(args, &at, "--br", &parse.error))) o.bridge = *value;
    } else if (isOption(word, "--socket")) {
      if ((value = valueOf(args, &at, "--socket", &parse.error))) o.socketPath = *value;
    } else if (isOption(word, "--id")) {
      if ((value = valueOf(args, &at, "--id", &parse.error))) o.id = *value;
    } else if (isOption(word, "--mac")) {
      if ((value = valueOf(args, &at, "--mac", &parse.error))) o.mac = *value;
    } else {
      parse.error = "unknown option: " + word;
    }
  }
  if (!parse.error.empty() || o.help || o.version) return parse;
  if (!haveFd) {
    parse.error = "--fd=N is missing: QEMU passes the socket it takes the device from";
  } else if (o.bridge.empty()) {
    parse.error = "--br=NAME is missing: \"shared\" or an interface vmnet.interfaces lists";
  } else if (!o.useVnet) {
    // The handed device carries the virtio-net header on every frame: an engine that did not
    // ask for it would read the header as the frame's first bytes.
    parse.error = "--use-vnet is missing: the device comes with the virtio-net header";
  } else if (o.socketPath.empty()) {
    parse.error = "--socket: an empty path";
  }
  return parse;
}

std::string helperHelp() {
  return "usage: tavik-net-helper --use-vnet --fd=N --br=NAME [--id=VM-ID] [--mac=MAC]"
         " [--socket=PATH]\n"
         "QEMU's network helper for tavik-usb-helper's networks. QEMU runs it, e.g.\n"
         "  qemu-system-x86_64 -nic bridge,br=shared,helper=/usr/lib/tavik-usb-helper/"
         "tavik-net-helper ...\n"
         "  --br=shared   the shared network (DHCP, DNS, NAT out of the host)\n"
         "  --br=NAME     bridged onto NAME, an interface `tavik-client vmnet.interfaces` lists\n"
         "                (QEMU passes br0 when no bridge is named: bridged onto br0)\n"
         "  --id=VM-ID    the session's vm id (a UUID); generated when absent\n"
         "  --mac=MAC     the guest's MAC; derived from the vm id when absent\n"
         "  --socket=PATH the daemon's socket (/var/run/tavik-usb-helper.sock; or\n"
         "                $TAVIK_USB_HELPER_SOCKET)\n"
         "It asks the daemon for the session's device and passes it to QEMU on socket N.\n"
         "Exit status: 0 passed, 1 refused or no daemon (the reason on standard error), 2 usage.\n";
}

Json attachRequest(const HelperOptions& options, pid_t enginePid) {
  Json request = {{"v", 1}, {"op", "vmnet.attach"}};
  if (options.bridge == kSharedBridge) {
    request["mode"] = "shared";
  } else {
    request["mode"] = "bridged";
    request["interface"] = options.bridge;
  }
  if (!options.id.empty()) request["id"] = options.id;
  if (!options.mac.empty()) request["mac"] = options.mac;
  if (enginePid > 0) request["pid"] = enginePid;
  return request;
}

ProcessFacts procFacts(pid_t pid) {
  ProcessFacts facts;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return facts;
  // "PID (COMM) STATE PPID ...": the command may hold blanks and parentheses, the last ')' ends it.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return facts;
  std::string rest = text.substr(close + 1);
  char state = 0;
  long parent = 0;
  if (std::sscanf(rest.c_str(), " %c %ld", &state, &parent) != 2) return facts;
  facts.parent = static_cast<pid_t>(parent);
  char path[PATH_MAX];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path - 1);
  if (n > 0) {
    std::string exe(path, static_cast<size_t>(n));
    facts.executable = exe.substr(exe.rfind('/') + 1);
  }
  return facts;
}

pid_t engineAncestor(pid_t parent, const ProcessLookup& lookup) {
  pid_t at = parent;
  // A shell chain is short; the bound keeps a looping /proc from holding the helper.
  for (int depth = 0; depth < 8 && at > 1; ++depth) {
    ProcessFacts facts = lookup(at);
    if (!isShell(facts.executable) || facts.parent <= 1) return at;
    at = facts.parent;
  }
  return at;
}

int runNetHelper(const std::vector<std::string>& args, const std::string& defaultSocket,
                 pid_t enginePid, const std::vector<std::string>& engineArgs,
                 HelperStreams streams) {
  HelperParse parsed = parseHelperArgs(args, defaultSocket);
  HelperOptions& o = parsed.options;
  if (o.help) {
    streams.out << helperHelp();
    return kHelperExitOk;
  }
  if (o.version) {
    streams.out << kName << " " TAVIK_VERSION "\n";
    return kHelperExitOk;
  }
  if (!parsed.error.empty()) {
    streams.err << kName << ": " << parsed.error << "\n" << helperHelp();
    return kHelperExitUsage;
  }
  struct stat target {};
  if (::fstat(o.fd, &target) != 0 || !S_ISSOCK(target.st_mode)) {
    streams.err << kName << ": --fd=" << o.fd << " is not an open socket\n";
    return kHelperExitUsage;
  }

  if (o.mac.empty()) {
    if (auto mac = engineNicMac(engineArgs, o.bridge)) {
      o.mac = *mac;
    } else {
      streams.err << kName
                  << ": QEMU's command line does not say this NIC's MAC: the daemon"
                     " derives one, which the guest's frames must carry (--mac=MAC names it)\n";
    }
  }
  DescriptorExchange ex =
      exchangeForDescriptor(o.socketPath, compactText(attachRequest(o, enginePid)) + "\n");
  if (ex.text.reply.empty()) {
    streams.err << kName << ": "
                << (ex.text.error.empty() ? "no reply from " + o.socketPath : ex.text.error)
                << "\n";
    if (!ex.text.connected) streams.err << "  is tavik-usb-helper running?\n";
    return kHelperExitRefused;
  }
  std::string line = ex.text.reply;
  if (line.back() == '\n') line.pop_back();
  auto reply = parseJson(line);
  if (!reply || !reply->is_object()) {
    streams.err << kName << ": the daemon's reply is not a JSON object: " << line << "\n";
    return kHelperExitRefused;
  }
  if (!isTrue(*reply, "ok")) {
    streams.err << kName << ": " << errorOf(*reply) << "\n";
    if (o.bridge == "br0") {
      streams.err << "  (QEMU names br0 when no bridge is given: br=shared is the shared network,"
                     " br=NAME bridges onto an interface `tavik-client vmnet.interfaces` lists)\n";
    }
    return kHelperExitRefused;
  }
  if (ex.descriptorsReceived != 1 || ex.controlTruncated) {
    streams.err << kName << ": the daemon's reply came with " << ex.descriptorsReceived
                << (ex.controlTruncated ? " or more" : "") << " descriptors, not the one device\n";
    return kHelperExitRefused;
  }
  std::string error;
  if (!sendDescriptor(o.fd, ex.descriptor.get(), &error)) {
    streams.err << kName << ": " << error << "\n";
    return kHelperExitRefused;
  }
  return kHelperExitOk;
}

}  // namespace tavik::tools
