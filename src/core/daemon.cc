#include "core/daemon.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "legacy/retirement.h"
#include "os/process_info.h"
#include "os/resource_limits.h"
#include "usb/host/sim_control.h"
#include "usb/host/usbfs/usbfs_host.h"
#include "vmnet/platform/tap_vmnet.h"

namespace tavik {

Platform realPlatform() {
  Platform p;
  p.codeIdentity = os::makeLabelCodeIdentity();
  p.consoleUser = os::makeSeatConsoleUser();
  p.executablePath = os::ownExecutablePath();
  p.root = ::geteuid() == 0;
  if (const char* v = std::getenv("TAVIK_USB_HELPER_SOCKET")) p.socketOverride = v;
  p.vmnet = vmnet::platform::makeTapVmnet();
  p.hostInterfaces = vmnet::platform::makeSystemHostInterfaces();
  // The USB host is made by the start-up sequence, once SIGPIPE is ignored and the first line is
  // out: it may serve its control socket and log at once. The kernel's USB unless a knob of the
  // simulated host is set.
  p.makeUsbHost = []() -> std::unique_ptr<usb::host::UsbHost> {
    const char* devices = std::getenv("TAVIK_SIM_USB_DEVICES");
    const char* control = std::getenv("TAVIK_SIM_USB_CONTROL");
    if (devices || control) return std::make_unique<usb::host::DaemonUsbHost>(devices, control);
    return usb::host::usbfs::makeUsbfsHost();
  };
  return p;
}

Service::Service(const ServiceIdentity& id, Platform& platform)
    : identity(id),
      usbRequests(captures, *platform.usbHost, notificationPort),
      vmnetSessions(sessions, *platform.vmnet, *platform.hostInterfaces),
      requestHandler(
          identity, *platform.consoleUser, captures, sessions,
          [this](const Json& request, uint32_t uid) { return usbRequests.handle(request, uid); },
          [this](const Json& request, uint32_t uid) { return vmnetRouter.handle(request, uid); }) {}

std::string clientSocketPath(const Platform& platform) {
  if (!platform.socketOverride.empty()) {
    if (!platform.root) return platform.socketOverride;
    logPlain("socket override ignored as root\n");
  }
  return kDefaultSocketPath;
}

int listenOnClientSocket(const std::string& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

  // The address's path field ends in a zero byte: a longer path is cut to its first 103 bytes,
  // the same on every platform, while unlink and chmod use the whole path.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  constexpr size_t kPathBytes = 103;
  static_assert(sizeof address.sun_path > kPathBytes);
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), kPathBytes));

  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 8) != 0) {
    std::perror("listen");
    return -1;
  }
  return fd;
}

int runDaemon(Platform platform) {
  ::signal(SIGPIPE, SIG_IGN);
  os::raiseDescriptorLimit();

  ServiceIdentity identity;
  identity.ownTeam = platform.codeIdentity->ownTeamIdentifier();
  if (identity.ownTeam.empty()) {
    logPlain(
        "tavik-usb-helper: development build without a Team ID; peer signatures are not checked\n");
  } else {
    logPlain("tavik-usb-helper: serving clients signed by team " + identity.ownTeam + "\n");
  }

  identity.installMode = installModeOf(platform.executablePath);
  if (identity.installMode == InstallMode::kSystem && platform.root) {
    legacy::retireLegacyInstall("", "/bin/launchctl");
  }

  if (!platform.usbHost && platform.makeUsbHost) platform.usbHost = platform.makeUsbHost();

  // Service queue, session registry, capture registry and notification port, in that order.
  auto* service = new Service(identity, platform);  // lives until the process ends

  std::string path = clientSocketPath(platform);
  int listenFd = listenOnClientSocket(path);
  if (listenFd < 0) return 1;

  os::CodeIdentity* codeIdentity = platform.codeIdentity.get();
  auto* channel = new ClientChannel(
      listenFd, identity.ownTeam,
      [codeIdentity](int connection, const std::string& ownTeam) {
        return checkPeerSignature(*codeIdentity, connection, ownTeam);
      },
      service->serviceQueue,
      [service](const Json& request, uint32_t uid) {
        return service->requestHandler.handle(request, uid);
      });
  std::thread([channel] { channel->run(); }).detach();

  // The consoleUser and codeIdentity stay with the platform, which lives here for good.
  for (;;) ::pause();
}

}  // namespace tavik
