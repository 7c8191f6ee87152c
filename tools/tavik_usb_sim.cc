// tavik-usb-sim: drives the daemon's simulated USB host through its control socket.
// `tavik-usb-sim --help` lists the commands; docs/usb-simulator.md has the device format and the
// protocol; tools/sim_cli.h has the logic.
#include <cstdlib>
#include <iostream>

#include "sim_cli.h"

int main(int argc, char** argv) {
  std::string socket;
  if (const char* env = std::getenv("TAVIK_SIM_USB_CONTROL")) socket = env;
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = tavik::tools::runSim(args, socket, std::cin, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
