#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/json.h"
#include "os/unique_fd.h"
#include "usb/host/simulated_host.h"

namespace tavik::usb::host {

// The control protocol of the simulated USB host: one JSON object per line, one reply per line.
// Commands ("op"): "attach" {"device": description}, "detach" {"location"}, "change" {"location",
// "behaviour"}, "openClient" {"location", "pid", "name"}, "closeClient" {"location", "pid"},
// "terminateInterface" {"location", "interface"}, "scriptResults" {"enumeration",
// "notification"}, "tree". Replies have "ok" and, on failure, "error". See docs/usb-simulator.md.
Json runControlCommand(SimulatedUsbHost& host, const Json& command);
// One line of a connection (without its line feed) to its reply line (with one): "bad json" when
// the line is not JSON.
std::string runControlLine(SimulatedUsbHost& host, std::string_view line);

// Serves the control protocol on a Unix-domain socket, one connection after another, on a thread
// of its own. The socket is made mode 0600, so only the daemon's own user can drive the bus.
class SimControlServer {
 public:
  // Nothing, with the reason, when the socket cannot be set up. Whatever is at the path is only
  // replaced when it is a socket.
  static std::unique_ptr<SimControlServer> start(SimulatedUsbHost& host, const std::string& path,
                                                 std::string* error);
  ~SimControlServer();
  SimControlServer(const SimControlServer&) = delete;
  SimControlServer& operator=(const SimControlServer&) = delete;

 private:
  SimControlServer(SimulatedUsbHost& host, os::UniqueFd listener, std::string path);
  void serve();
  void serveConnection(int fd);

  SimulatedUsbHost& host_;
  os::UniqueFd listener_;
  std::string path_;
  std::thread thread_;
};

// The simulated host the daemon runs on, set up from the environment: TAVIK_SIM_USB_DEVICES names
// a JSON file of devices attached at start, TAVIK_SIM_USB_CONTROL the path of the control socket.
// Problems are logged and the host starts without what failed.
class DaemonUsbHost : public SimulatedUsbHost {
 public:
  DaemonUsbHost(const char* devicesFile, const char* controlPath);
  ~DaemonUsbHost() override;

 private:
  std::unique_ptr<SimControlServer> control_;
};

// Attaches every device of a description text: one device, a list of devices, or an object with
// "devices". All of them or, when one is refused, none. Returns the empty text, or what is wrong
// with the text or with the first device refused.
std::string attachDevices(SimulatedUsbHost& host, std::string_view text);
// The same for a file of at most 4 MiB; the error begins with the path.
std::string attachDevicesFromFile(SimulatedUsbHost& host, const std::string& path);

}  // namespace tavik::usb::host
