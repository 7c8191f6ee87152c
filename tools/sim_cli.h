#pragma once

// tavik-usb-sim's logic: the command line made into control commands, the exchange with the
// simulated USB host's control socket, and the checks of its replies.

#include <iosfwd>
#include <string>
#include <vector>

#include "core/json.h"

namespace tavik::tools {

struct SimParse {
  bool help = false;
  std::string socketPath;
  std::vector<Json> commands;
  std::string error;  // not empty: what is wrong with the command line or its file
};

// Reads the arguments after the program name; `socketPath` is the default (TAVIK_SIM_USB_CONTROL).
// Files named by "attach" are read here, so their errors are said here.
SimParse parseSimArgs(const std::vector<std::string>& args, std::string socketPath,
                      std::istream& standardInput);

std::string simUsage();

// The replies to `expected` commands as the control socket gave them. Each good reply is printed
// indented; the status is 0 when every reply has "ok" true, 1 when one has "ok" false, 2 when a
// line is not a JSON object with a boolean "ok" or replies are missing (each said on `err`).
int checkSimReplies(const std::string& text, size_t expected, std::ostream& out, std::ostream& err);

// The whole program; returns the exit status (0, 1, or 2 for a usage, connection or reply
// problem).
int runSim(const std::vector<std::string>& args, const std::string& defaultSocket, std::istream& in,
           std::ostream& out, std::ostream& err);

}  // namespace tavik::tools
