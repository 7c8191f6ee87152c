#include "core/daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "core/carry.h"
#include "core/log.h"
#include "core/state_record.h"
#include "legacy/retirement.h"
#include "os/fd_store.h"
#include "os/process_info.h"
#include "os/resource_limits.h"
#include "os/service_manager.h"
#include "os/stop_signals.h"
#include "usb/host/sim_control.h"
#include "usb/host/usbfs/usbfs_host.h"
#include "usb/release.h"
#include "vmnet/platform/tap_vmnet.h"

namespace tavik {

Platform realPlatform() {
  Platform p;
  p.codeIdentity = os::makeLabelCodeIdentity();
  // Hosts where nobody sits at seat0 name a group whose members are served instead.
  const char* group = std::getenv("TAVIK_CONSOLE_GROUP");
  p.consoleUser = group && *group ? os::makeGroupConsoleUser(group) : os::makeSeatConsoleUser();
  p.executablePath = os::ownExecutablePath();
  p.root = ::geteuid() == 0;
  if (const char* v = std::getenv("TAVIK_USB_HELPER_SOCKET")) p.socketOverride = v;
  // Made once the daemon knows it is the only one on its socket: the TAP backend's shared
  // network is the host's, one for all.
  p.makeVmnet = [] { return vmnet::platform::makeTapVmnet(); };
  p.hostInterfaces = vmnet::platform::makeSystemHostInterfaces();
  p.serviceManager = os::makeSystemdServiceManager();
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
          [this](const Json& request, uint32_t uid) { return vmnetRouter.handle(request, uid); },
          [this](const Json& request, uint32_t uid, int32_t pid) {
            return vmnetSessions.attach(request, uid, pid);
          }) {
  usbRequests.followConsole(*platform.consoleUser);
}

bool socketOverrideIgnored(const Platform& platform) {
  return !platform.socketOverride.empty() && platform.root;
}

std::string clientSocketPath(const Platform& platform) {
  if (!platform.socketOverride.empty() && !platform.root) return platform.socketOverride;
  return kDefaultSocketPath;
}

bool daemonAnswersAt(const std::string& path) {
  os::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!probe || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // A full backlog is a daemon that is busy, not a stale file.
    return errno == EAGAIN;
  }
  // Leave as a client would, with a request the daemon answers at once ("bad json"): a probe that
  // vanished before its reply would cost the daemon a log line.
  ::shutdown(probe.get(), SHUT_WR);
  pollfd answered{probe.get(), POLLIN, 0};
  ::poll(&answered, 1, 1000);
  return true;
}

void ClientSocket::removeFile() const {
  struct stat st {};
  // A daemon started since, after this one closed its socket, may have bound a new one there.
  if (boundHere && ::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) {
    ::unlink(path.c_str());
  }
}

ClientSocket listenOnClientSocket(const std::string& path) {
  ClientSocket socket{.path = path};
  ::unlink(path.c_str());
  os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));

  // The address's path field ends in a zero byte: a longer path is cut to its first 103 bytes,
  // the same on every platform, while unlink and chmod use the whole path.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  constexpr size_t kPathBytes = 103;
  static_assert(sizeof address.sun_path > kPathBytes);
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), kPathBytes));

  struct stat st {};
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), 8) != 0 ||
      ::lstat(path.c_str(), &st) != 0) {
    std::perror("listen");
    return socket;
  }
  socket.fd = std::move(fd);
  socket.boundHere = true;
  socket.device = st.st_dev;
  socket.inode = st.st_ino;
  return socket;
}

namespace {

const char* signalName(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

// Runs for the life of the stop: after kStopBound, or at a second stop signal, the daemon exits
// with whatever is left undone.
void boundTheStop(const ClientSocket& socket) {
  std::thread([&socket] {
    auto again = os::waitForStopSignal(kStopBound);
    if (again) {
      logLine("%@ again; exiting without finishing the stop", signalName(*again));
    } else {
      logLine("the stop took longer than %@ s; exiting without finishing it", kStopBound.count());
    }
    socket.removeFile();
    ::_exit(1);
  }).detach();
}

struct StopCounts {
  size_t sessions = 0;
  size_t devices = 0;
};

// On the service queue: ends every vmnet session through its teardown and gives back every
// device the capture registry knows of, as a release does, but for what is kept for the next
// run.
StopCounts endSessionsAndCaptures(Service& service, bool capturesKept) {
  StopCounts counts;
  for (const auto& description : service.sessions.sessionList()) {
    auto session = service.sessions.find(description["id"].get<std::string>());
    if (!session || session->carrying) continue;  // kept for the next run
    service.vmnetSessions.teardown(session, "daemon stopping");
    ++counts.sessions;
  }

  if (capturesKept) return counts;
  const usb::CaptureRegistry& registry = service.captures;
  std::set<std::string> keys;
  for (const auto& entry : registry.capturedDevices) keys.insert(entry.first);
  for (const auto& entry : registry.standingCaptureRequests) keys.insert(entry.first);
  for (const auto& entry : registry.captureOwners) keys.insert(entry.first);
  for (const auto& entry : registry.heldInterfaces) keys.insert(entry.first);
  for (const auto& entry : registry.arrivalNotifications) keys.insert(entry.first);
  for (const auto& key : keys) {
    bool captured = registry.capturedDevices.contains(key);
    usb::releaseDevice(service.usbRequests.context(), key);
    logLine(captured ? "%@: released as the daemon stops"
                     : "%@: capture request dropped as the daemon stops",
            key);
    if (captured) ++counts.devices;
  }
  return counts;
}

}  // namespace

int runDaemon(Platform platform) {
  ::signal(SIGPIPE, SIG_IGN);
  os::catchStopSignals();
  os::raiseDescriptorLimit();

  ServiceIdentity identity;
  identity.ownTeam = platform.codeIdentity->ownTeamIdentifier();
  if (identity.ownTeam.empty()) {
    logPlain(
        "tavik-usb-helper: development build without a Team ID; peer signatures are not checked\n");
  } else {
    logPlain("tavik-usb-helper: serving clients signed by team " + identity.ownTeam + "\n");
  }

  // One daemon per socket, settled before anything is touched: the retirement, the USB host, the
  // shared network and the socket file are the running daemon's.
  std::string path = clientSocketPath(platform);
  os::PassedDescriptors passed = os::takePassedDescriptors();
  ClientSocket socket{.fd = std::move(passed.listening), .path = path};
  if (!socket.fd && daemonAnswersAt(path)) {
    logPlain("tavik-usb-helper: another daemon is serving " + path + "; not starting\n");
    return 1;
  }

  std::string rule = platform.consoleUser->rule();
  if (rule.starts_with("group:")) {
    logPlain("tavik-usb-helper: serving the members of group " + rule.substr(6) +
             " (TAVIK_CONSOLE_GROUP), never root\n");
  } else if (platform.consoleUser->servesOwnUserNow()) {
    logPlain("tavik-usb-helper: serving its own user (uid " +
             std::to_string(platform.consoleUser->consoleUid()) +
             ") while nobody is at the console (seat0), never root\n");
  } else {
    logPlain(
        "tavik-usb-helper: serving the user at the console (the active user of seat0), "
        "never root\n");
  }

  identity.installMode = installModeOf(platform.executablePath);
  if (identity.installMode == InstallMode::kSystem && platform.root) {
    legacy::retireLegacyInstall("", "/bin/launchctl");
  }
  // Said here, after the retirement, though the path was settled before it.
  if (socketOverrideIgnored(platform)) logPlain("socket override ignored as root\n");

  if (!platform.usbHost && platform.makeUsbHost) platform.usbHost = platform.makeUsbHost();
  if (!platform.vmnet && platform.makeVmnet) platform.vmnet = platform.makeVmnet();

  // Service queue, session registry, capture registry and notification port, in that order.
  auto* service = new Service(identity, platform);  // lives until the process ends

  // What the last run kept comes back before any request is read.
  bool keep = keepOnStopSetting();
  if (keep && !os::descriptorStoreReachable()) {
    logPlain(
        "tavik-usb-helper: TAVIK_KEEP_ON_STOP is set, but no service manager keeps "
        "descriptors; a stop ends everything\n");
    keep = false;
  }
  std::unique_ptr<Carry> carry;
  if (keep) {
    carry = std::make_unique<Carry>(service->vmnetSessions, service->usbRequests.context(),
                                    kStateRecordPath);
    service->serviceQueue.sync([&] { carry->takeBack(std::move(passed.stored)); });
  } else {
    service->serviceQueue.sync([&] {
      dropCarried(std::move(passed.stored), *platform.usbHost, *platform.vmnet, kStateRecordPath,
                  "TAVIK_KEEP_ON_STOP is not set");
    });
  }
  // What a killed run left and nothing took back goes before the first request.
  service->serviceQueue.sync([&] { service->vmnetSessions.removeLeftovers(); });

  if (!socket.fd) socket = listenOnClientSocket(path);
  if (!socket.fd) return 1;

  os::CodeIdentity* codeIdentity = platform.codeIdentity.get();
  ClientChannel channel(
      std::move(socket.fd), identity.ownTeam,
      [codeIdentity](int connection, const std::string& ownTeam) {
        return checkPeerSignature(*codeIdentity, connection, ownTeam);
      },
      service->serviceQueue,
      [service](const Json& request, uint32_t uid, int32_t pid) {
        return service->requestHandler.handle(request, uid, pid);
      });
  std::thread channelThread([&channel] { channel.run(); });
  os::notifyServiceManager("READY=1");

  int signal = *os::waitForStopSignal();
  os::notifyServiceManager("STOPPING=1");
  logLine("stopping on %@", signalName(signal));
  boundTheStop(socket);
  // With the setting, a restart keeps; a stop of the unit, after which the manager closes what
  // it stores, ends everything as without it.
  bool keeping = carry && (!platform.serviceManager || stopKeeps(*platform.serviceManager));
  channel.stop();
  channelThread.join();

  StopCounts counts;
  Carry::Held held;
  service->serviceQueue.sync([&] {
    if (keeping) held = carry->hold();
    if (carry && !keeping) carry->keepNothing();
    counts = endSessionsAndCaptures(*service, keeping);
    counts.sessions += held.sessions.ended;
  });
  // The ends' own reports, which let the manager's copies go, come after them on the queue.
  if (carry && !keeping) service->serviceQueue.sync([] {});
  size_t kept = held.sessions.kept;
  // Their destructors undo what they set up on the host (the shared network, access grants).
  // Nothing on the service queue uses them any more: every session and capture is gone, but
  // for kept sessions, which go on with the shared network as it is, and kept captures, whose
  // access grants stay for the next run.
  if (kept == 0) platform.vmnet.reset();
  if (!keeping) platform.usbHost.reset();
  socket.removeFile();
  if (keeping) {
    if (held.captures > 0) {
      logLine("usb: keeping %@ captures for the next run", held.captures);
    }
    logLine(
        "stopped, keeping %@ sessions for the next run (%@ sessions ended, %@ devices "
        "released)",
        kept, counts.sessions, counts.devices);
  } else {
    logLine("stopped (%@ sessions ended, %@ devices released)", counts.sessions, counts.devices);
  }
  // The service's queues and the threads of its platform objects are not unwound: nothing is
  // left for them to do, and the process ends now.
  ::_exit(0);
}

}  // namespace tavik
