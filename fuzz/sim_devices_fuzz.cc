// The simulated USB host's device files (TAVIK_SIM_USB_DEVICES and tavik-usb-sim attach): the
// input is the file's text. What it attaches is then used the way captures use it.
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
  usb::host::attachDevices(host, std::string_view(reinterpret_cast<const char*>(data), size));
  probe.run();
  probe.run();
  return 0;
}
