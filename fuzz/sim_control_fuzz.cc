// The simulated USB host's control protocol: the input is what a client sends on one connection,
// command lines answered one by one as the control server does, with the host's devices used
// after each command the way captures use them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host_probe.h"
#include "usb/host/sim_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavik;
  usb::host::ManualClock clock;
  usb::host::SimulatedUsbHost host(clock);
  fuzz::HostProbe probe(host);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t end = input.find('\n');
    if (end == std::string_view::npos) break;  // the server answers complete lines only
    usb::host::runControlLine(host, input.substr(0, end));
    input.remove_prefix(end + 1);
    probe.run();
  }
  return 0;
}
