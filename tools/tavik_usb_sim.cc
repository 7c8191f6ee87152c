// tavik-usb-sim: drives the daemon's simulated USB host through its control socket.
//
//   tavik-usb-sim [--socket PATH] COMMAND...
//
//   attach FILE                 attach the device(s) described in FILE ("-" for standard input):
//                               one device object, a list of them, or {"devices": [...]}
//   detach LOCATION             unplug the device at the location
//   change LOCATION JSON        change a behaviour ({"busySeconds": 4}, {"interface": 0,
//                               "responder": {"mode": "silent"}}, ...)
//   open-client LOCATION PID [NAME]   another process opens the device (a user client)
//   close-client LOCATION PID         and closes it again
//   terminate-interface LOCATION NUMBER
//   tree                        show devices, interfaces, drivers, user clients and open handles
//   send JSON                   send one command object as it is
//
// The socket is the one the daemon was started with in TAVIK_SIM_USB_CONTROL (the same variable
// names it here) unless --socket is given. LOCATION is decimal or 0x-hexadecimal. The protocol
// and the device description format are in docs/usb-simulator.md. Exit status 0 when every reply
// has "ok" true, 1 when one has not, 2 on a usage or connection problem.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"

namespace {

using tavik::Json;

int usage() {
  std::fprintf(stderr,
               "usage: tavik-usb-sim [--socket PATH] attach FILE | detach LOCATION |\n"
               "       change LOCATION JSON | open-client LOCATION PID [NAME] |\n"
               "       close-client LOCATION PID | terminate-interface LOCATION NUMBER |\n"
               "       tree | send JSON\n");
  return 2;
}

bool parseNumber(const char* text, uint64_t* value) {
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return false;
  *value = v;
  return true;
}

// Sends each command on one connection and prints each reply; the exit status.
int sendCommands(const std::string& path, const std::vector<Json>& commands) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof address.sun_path) return 2;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "tavik-usb-sim: %s: %s\n", path.c_str(), std::strerror(errno));
    ::close(fd);
    return 2;
  }
  std::string out;
  for (const auto& c : commands) out += tavik::compactText(c) + "\n";
  for (size_t sent = 0; sent < out.size();) {
    ssize_t n = ::write(fd, out.data() + sent, out.size() - sent);
    if (n <= 0 && errno != EINTR) return 2;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string in;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) in.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  int status = 0;
  size_t replies = 0;
  std::istringstream lines(in);
  std::string line;
  while (std::getline(lines, line)) {
    ++replies;
    auto reply = tavik::parseJson(line);
    std::cout << (reply ? reply->dump(2) : line) << "\n";
    if (!reply || !reply->is_object() || reply->value("ok", false) != true) status = 1;
  }
  return replies == commands.size() ? status : 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  if (const char* env = std::getenv("TAVIK_SIM_USB_CONTROL")) path = env;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "--socket") == 0) {
    path = argv[i + 1];
    i += 2;
  }
  if (i >= argc || path.empty()) return usage();
  std::string command = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);
  uint64_t location = 0;
  auto needLocation = [&](size_t count) {
    return args.size() >= count && parseNumber(args[0].c_str(), &location);
  };

  std::vector<Json> commands;
  if (command == "tree" && args.empty()) {
    commands.push_back({{"op", "tree"}});
  } else if (command == "attach" && args.size() == 1) {
    std::stringstream text;
    if (args[0] == "-") {
      text << std::cin.rdbuf();
    } else {
      std::ifstream file(args[0]);
      if (!file) return usage();
      text << file.rdbuf();
    }
    auto parsed = tavik::parseJson(text.str());
    if (!parsed) {
      std::fprintf(stderr, "tavik-usb-sim: not JSON\n");
      return 2;
    }
    Json devices = parsed->is_object() && parsed->contains("devices") ? (*parsed)["devices"]
                   : parsed->is_array()                               ? *parsed
                                                                      : Json::array({*parsed});
    for (const auto& d : devices) commands.push_back({{"op", "attach"}, {"device", d}});
  } else if (command == "detach" && args.size() == 1 && needLocation(1)) {
    commands.push_back({{"op", "detach"}, {"location", location}});
  } else if (command == "change" && args.size() == 2 && needLocation(2)) {
    auto behaviour = tavik::parseJson(args[1]);
    if (!behaviour) return usage();
    commands.push_back({{"op", "change"}, {"location", location}, {"behaviour", *behaviour}});
  } else if ((command == "open-client" || command == "close-client") && args.size() >= 2 &&
             args.size() <= 3 && needLocation(2)) {
    uint64_t pid = 0;
    if (!parseNumber(args[1].c_str(), &pid)) return usage();
    Json c = {{"op", command == "open-client" ? "openClient" : "closeClient"},
              {"location", location},
              {"pid", pid}};
    if (args.size() == 3) c["name"] = args[2];
    commands.push_back(c);
  } else if (command == "terminate-interface" && args.size() == 2 && needLocation(2)) {
    uint64_t number = 0;
    if (!parseNumber(args[1].c_str(), &number)) return usage();
    commands.push_back(
        {{"op", "terminateInterface"}, {"location", location}, {"interface", number}});
  } else if (command == "send" && args.size() == 1) {
    auto c = tavik::parseJson(args[0]);
    if (!c) return usage();
    commands.push_back(*c);
  } else {
    return usage();
  }
  return sendCommands(path, commands);
}
