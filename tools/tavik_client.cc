// tavik-client: sends one request to tavik-usb-helper and prints its reply. `tavik-client --help`
// lists the ops with their fields and the exit status; tools/client_cli.h has the logic.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "client_cli.h"

int main(int argc, char** argv) {
  std::string socket = "/var/run/tavik-usb-helper.sock";
  if (const char* env = std::getenv("TAVIK_USB_HELPER_SOCKET"); env && *env) socket = env;
  std::vector<std::string> args(argv + 1, argv + argc);
  int status =
      tavik::tools::runClient(args, socket, {std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1});
  std::cout.flush();
  return status;
}
