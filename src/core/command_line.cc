/*
 * Looks through the arguments for two fixed words and returns the matching text, leaving the
 * printing and the exit to the caller.
 */
#include "core/command_line.h"

#include <algorithm>

namespace tavik {

namespace {

// Printed exactly as laid out here, final line feed included.
constexpr const char* kUsage = R"(usage: tavik-usb-helper [--help | --version]

Captures USB devices for VM guests and runs one network interface per VM for unprivileged VM
engines. It runs as root, normally started by systemd (tavik-usb-helper.socket and
tavik-usb-helper.service), and serves the user at the console on the client socket
/var/run/tavik-usb-helper.sock, one JSON request per connection (tavik-client(1)). It takes no
options: its settings are environment variables (tavik-usb-helper(8)), and any other argument
is ignored.

  --help     this text
  --version  the version
)";

}  // namespace

std::optional<std::string> informationAsked(const std::vector<std::string>& arguments) {
  // Matches whole arguments at any position: "--help=x" or "-h" finds nothing.
  auto given = [&](const char* word) {
    return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
  };
  if (given("--help")) return std::string(kUsage);
  // TAVIK_VERSION must be a string literal, since it is joined to its neighbours at compile time.
  if (given("--version")) return std::string("tavik-usb-helper " TAVIK_VERSION "\n");
  return std::nullopt;
}

}  // namespace tavik
