// tavik-net-helper: QEMU's network helper for the daemon's networks. QEMU runs it with
// `--use-vnet --fd=N --br=NAME`; it asks the daemon for the session's device and passes it on.
// tools/net_helper.h has the logic.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "net_helper.h"

int main(int argc, char** argv) {
  std::string socket = "/var/run/tavik-usb-helper.sock";
  if (const char* env = std::getenv("TAVIK_USB_HELPER_SOCKET"); env && *env) socket = env;
  std::vector<std::string> args(argv + 1, argv + argc);
  pid_t engine = tavik::tools::engineAncestor(::getppid(), tavik::tools::procFacts);
  // QEMU gives the helper its own standard error as standard output too: it all goes there.
  int status = tavik::tools::runNetHelper(
      args, socket, engine, tavik::tools::procCommandLine(engine), {std::cout, std::cerr});
  std::cout.flush();
  return status;
}
