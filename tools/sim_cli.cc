/*
 * Turns a command line into JSON control commands, sends them as lines in one socket exchange and
 * judges the lines that come back. runSim drives it: parseSimArgs fills a SimParse, exchange
 * carries the text, and checkSimReplies prints the replies and picks the exit status. The number
 * of commands built at the start is the number of replies demanded at the end. Help and parse
 * errors end the run before any connection, so a caller of parseSimArgs must look at `help` and
 * `error` before it uses the commands.
 */
#include "sim_cli.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>

#include "client_request.h"
#include "unix_exchange.h"

namespace tavik::tools {
namespace {

// Refuses text that is no number and a number not held as unsigned, such as -1. `value` is written
// only on success.
bool parseUnsigned(const std::string& text, uint64_t* value) {
  auto number = parseNumberText(text);
  if (!number || !number->is_number_unsigned()) return false;
  *value = number->get<uint64_t>();
  return true;
}

// The device list of a description text: one device, a list, or {"devices": [...]}.
std::string devicesOf(const std::string& name, const std::string& text, Json* devices) {
  auto parsed = parseJson(text);
  if (!parsed) return name + ": not JSON";
  // An object without "devices" is taken as a single device, so {"vendorId": 1} becomes a list of
  // one and the caller has a list to loop over.
  if (parsed->is_object() && parsed->contains("devices")) {
    *devices = (*parsed)["devices"];
    if (!devices->is_array()) return name + ": \"devices\" is not a list";
  } else {
    *devices = parsed->is_array() ? *parsed : Json::array({*parsed});
  }
  // An empty list would make no commands, and a run that expects no replies could end with status
  // 0 though nothing was attached.
  if (devices->empty()) return name + ": no devices in it";
  return "";
}

}  // namespace

std::string simUsage() {
  return "usage: tavik-usb-sim [--socket PATH] COMMAND\n"
         "  attach FILE                        attach the device(s) in FILE (\"-\": standard "
         "input)\n"
         "  detach LOCATION                    unplug the device at LOCATION\n"
         "  change LOCATION JSON               change a behaviour of the device or an interface\n"
         "  open-client LOCATION PID [NAME]    process PID opens the device\n"
         "  close-client LOCATION PID          and closes it again\n"
         "  terminate-interface LOCATION NUMBER\n"
         "  tree                               devices, interfaces, drivers, clients, handles\n"
         "  send JSON                          one control command as it is\n"
         "LOCATION, PID and NUMBER are decimal or 0x-hexadecimal. The socket is\n"
         "$TAVIK_SIM_USB_CONTROL, the path the daemon was started with, unless --socket is given.\n"
         "Exit status: 0 every reply ok, 1 a reply not ok, 2 a usage, file, connection or reply\n"
         "problem. docs/usb-simulator.md has the device format and the protocol.\n";
}

SimParse parseSimArgs(const std::vector<std::string>& args, std::string socketPath,
                      std::istream& standardInput) {
  SimParse p;
  p.socketPath = std::move(socketPath);
  size_t i = 0;
  // Options count only before the command: in "detach -1" the loop stops at "detach". A lone "-"
  // is too short to be an option.
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    if (args[i] == "-h" || args[i] == "--help") {
      p.help = true;
      return p;
    }
    if (args[i] == "--socket" && i + 1 < args.size()) {
      p.socketPath = args[++i];
    } else {
      p.error = args[i] == "--socket" ? "--socket needs a path" : "unknown option " + args[i];
      return p;
    }
  }
  if (i >= args.size()) {
    p.error = "no command";
    return p;
  }
  const std::string command = args[i++];
  std::vector<std::string> a(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // Each of these helpers sets p.error and returns false, so the && chains below stop at the first
  // problem. count has to come first in a chain, because number and json index `a` without
  // checking its size.
  auto count = [&](size_t low, size_t high) {
    if (a.size() >= low && a.size() <= high) return true;
    p.error =
        command + ": " + std::to_string(a.size()) + " argument(s), wants " +
        (low == high ? std::to_string(low) : std::to_string(low) + " to " + std::to_string(high));
    return false;
  };
  uint64_t location = 0;
  auto number = [&](size_t index, const char* what, uint64_t* value) {
    if (parseUnsigned(a[index], value)) return true;
    p.error = command + ": " + what + " is not a number (decimal or 0x-hexadecimal): " + a[index];
    return false;
  };
  auto json = [&](size_t index, Json* value) {
    auto parsed = parseJson(a[index]);
    if (!parsed) {
      p.error = command + ": not JSON: " + a[index];
      return false;
    }
    *value = *parsed;
    return true;
  };

  if (command == "tree") {
    if (count(0, 0)) p.commands.push_back({{"op", "tree"}});
  } else if (command == "attach") {
    // p.error is set on the early returns of this branch, so skipping the socket check at the end
    // loses nothing.
    if (!count(1, 1)) return p;
    std::stringstream text;
    if (a[0] == "-") {
      text << standardInput.rdbuf();
    } else {
      std::ifstream file(a[0]);
      if (!file) {
        p.error = a[0] + ": " + std::strerror(errno);
        return p;
      }
      text << file.rdbuf();
    }
    Json devices;
    p.error = devicesOf(a[0] == "-" ? "standard input" : a[0], text.str(), &devices);
    // After a failure `devices` may be null, which loops zero times, or hold a value that is not a
    // list; p.error tells the caller to ignore what is pushed here.
    for (const auto& d : devices) p.commands.push_back({{"op", "attach"}, {"device", d}});
  } else if (command == "detach") {
    if (count(1, 1) && number(0, "LOCATION", &location)) {
      p.commands.push_back({{"op", "detach"}, {"location", location}});
    }
  } else if (command == "change") {
    Json behaviour;
    if (count(2, 2) && number(0, "LOCATION", &location) && json(1, &behaviour)) {
      p.commands.push_back({{"op", "change"}, {"location", location}, {"behaviour", behaviour}});
    }
  } else if (command == "open-client" || command == "close-client") {
    bool open = command == "open-client";
    uint64_t pid = 0;
    if (count(2, open ? 3 : 2) && number(0, "LOCATION", &location) && number(1, "PID", &pid)) {
      Json c = {{"op", open ? "openClient" : "closeClient"}, {"location", location}, {"pid", pid}};
      // Only open-client can get here with three arguments, since count holds close-client to two.
      if (a.size() == 3) c["name"] = a[2];
      p.commands.push_back(c);
    }
  } else if (command == "terminate-interface") {
    uint64_t interface = 0;
    if (count(2, 2) && number(0, "LOCATION", &location) && number(1, "NUMBER", &interface)) {
      p.commands.push_back(
          {{"op", "terminateInterface"}, {"location", location}, {"interface", interface}});
    }
  } else if (command == "send") {
    Json c;
    if (count(1, 1) && json(0, &c)) p.commands.push_back(c);
  } else {
    p.error = "unknown command " + command;
  }
  // Checked last, so a mistake in the command itself is reported first. A --socket path has
  // replaced the default by now, and --help has returned without needing one.
  if (p.error.empty() && p.socketPath.empty()) {
    p.error =
        "no control socket: start the daemon with TAVIK_SIM_USB_CONTROL=PATH and set the same "
        "variable here, or give --socket PATH";
  }
  return p;
}

int checkSimReplies(const std::string& text, size_t expected, std::ostream& out,
                    std::ostream& err) {
  int status = 0;
  size_t replies = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    ++replies;
    auto reply = parseJson(line);
    const Json* ok = nullptr;
    if (reply && reply->is_object()) {
      auto it = reply->find("ok");
      if (it != reply->end() && it->is_boolean()) ok = &*it;
    }
    // `ok` stays null for text that is not JSON, for a value that is not an object and for an "ok"
    // that is missing or not a boolean, such as 1. Status 2 outranks 1: a later false reply raises
    // the status only from 0.
    if (!ok) {
      err << "tavik-usb-sim: reply " << replies << " is not a JSON object with \"ok\": " << line
          << "\n";
      status = 2;
      continue;
    }
    // Bytes that are not valid UTF-8 are replaced in the output; the default handler would throw.
    out << reply->dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    if (*ok != true && status == 0) status = 1;
  }
  if (replies < expected) {
    err << "tavik-usb-sim: the control socket closed after " << replies << " of " << expected
        << " replies\n";
    status = 2;
  } else if (replies > expected) {
    err << "tavik-usb-sim: " << replies << " replies to " << expected << " commands\n";
    status = 2;
  }
  return status;
}

int runSim(const std::vector<std::string>& args, const std::string& defaultSocket, std::istream& in,
           std::ostream& out, std::ostream& err) {
  SimParse p = parseSimArgs(args, defaultSocket, in);
  if (p.help) {
    out << simUsage();
    return 0;
  }
  if (!p.error.empty()) {
    err << "tavik-usb-sim: " << p.error << "\n" << simUsage();
    return 2;
  }
  std::string text;
  for (const auto& c : p.commands) text += compactText(c) + "\n";
  Exchange ex = exchange(p.socketPath, text, SendEnd::kHalfClose);
  if (!ex.connected) {
    err << "tavik-usb-sim: " << ex.error
        << "\n  is the daemon running with TAVIK_SIM_USB_CONTROL=" << p.socketPath
        << "? The socket is mode 0600: only the daemon's user may use it.\n";
    return 2;
  }
  // An error after connecting does not end the run: the replies that did arrive are still checked,
  // and missing ones make the status 2.
  if (!ex.error.empty()) err << "tavik-usb-sim: " << ex.error << "\n";
  return checkSimReplies(ex.reply, p.commands.size(), out, err);
}

}  // namespace tavik::tools
