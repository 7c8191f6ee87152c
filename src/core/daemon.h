#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/client_channel.h"
#include "core/request_handler.h"
#include "os/code_identity.h"
#include "os/console_user.h"
#include "os/serial_queue.h"
#include "os/service_manager.h"
#include "os/unique_fd.h"
#include "usb/capture_registry.h"
#include "usb/host/notification_port.h"
#include "usb/host/usb_host.h"
#include "usb/usb_requests.h"
#include "vmnet/platform/host_interfaces.h"
#include "vmnet/platform/vmnet.h"
#include "vmnet/session_registry.h"
#include "vmnet/vmnet_router.h"
#include "vmnet/vmnet_sessions.h"

namespace tavik {

inline constexpr const char* kServiceQueueLabel = "net.corvane.tavik.usb-helper";
inline constexpr const char* kDefaultSocketPath = "/var/run/tavik-usb-helper.sock";

// The platform services the daemon is built on; the real ones by default, fakes in tests.
struct Platform {
  std::unique_ptr<os::CodeIdentity> codeIdentity;
  std::unique_ptr<os::ConsoleUser> consoleUser;
  std::string executablePath;                   // the daemon's own, for the install mode
  bool root = false;                            // effective user id 0
  std::string socketOverride;                   // TAVIK_USB_HELPER_SOCKET, empty when unset
  std::unique_ptr<usb::host::UsbHost> usbHost;  // made by the start-up when empty, as below
  std::function<std::unique_ptr<usb::host::UsbHost>()> makeUsbHost;  // usbfs or simulated
  std::unique_ptr<vmnet::platform::Vmnet> vmnet;  // made by the start-up when empty, as below
  std::function<std::unique_ptr<vmnet::platform::Vmnet>()> makeVmnet;
  std::unique_ptr<vmnet::platform::HostInterfaces> hostInterfaces;
  // Asked at a stop with TAVIK_KEEP_ON_STOP whether it is a restart; none: it cannot be told.
  std::unique_ptr<os::ServiceManager> serviceManager;
};
Platform realPlatform();

// The service-wide state, made once by the start-up sequence and alive until the process ends.
struct Service {
  explicit Service(const ServiceIdentity& identity, Platform& platform);

  ServiceIdentity identity;
  os::SerialQueue serviceQueue{kServiceQueueLabel};
  vmnet::SessionRegistry sessions{serviceQueue};
  usb::CaptureRegistry captures;
  usb::host::NotificationPort notificationPort{serviceQueue};
  usb::UsbRequests usbRequests;
  vmnet::VmnetSessions vmnetSessions;
  vmnet::VmnetRouter vmnetRouter{vmnetSessions};
  RequestHandler requestHandler;
};

// The client socket path: the override when it is set, not empty and the daemon is not root,
// else the default.
std::string clientSocketPath(const Platform& platform);
// Whether root disregards an override that is set: the start-up then writes "socket override
// ignored as root", after the legacy retirement.
bool socketOverrideIgnored(const Platform& platform);

// Whether a daemon answers at the path: a connection there is accepted or queued. A file that
// refuses connections (left by a daemon that was killed) or no file at all is not one.
bool daemonAnswersAt(const std::string& path);

// The listening client socket, and the file it was bound to when the daemon bound it itself
// (none when the service manager passed it): the stop removes that file, if it is still the one.
struct ClientSocket {
  os::UniqueFd fd;
  std::string path;
  bool boundHere = false;
  dev_t device = 0;
  ino_t inode = 0;

  void removeFile() const;
};

// Removes what is at the path, binds a listening socket there (the path cut at 103 bytes in the
// address), makes it 0666 and listens with a backlog of 8. No descriptor after perror("listen").
ClientSocket listenOnClientSocket(const std::string& path);

// How long the stop may take before the daemon leaves the rest and exits.
inline constexpr std::chrono::seconds kStopBound{5};

// The whole start-up sequence, then serving until SIGTERM or SIGINT, then the clean stop: the
// channel stops accepting and answers the requests in hand, every vmnet session ends, every
// captured device goes back to the host's drivers, the platform objects undo their set-up, the
// socket file goes, and the process exits 0. After kStopBound (or a second signal) it exits 1
// with whatever is left. Returns only when it cannot start (status 1).
int runDaemon(Platform platform);

}  // namespace tavik
