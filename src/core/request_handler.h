#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/json.h"
#include "core/reply_writer.h"
#include "os/console_user.h"
#include "usb/capture_registry.h"
#include "vmnet/session_registry.h"

namespace tavik {

enum class InstallMode { kSystem, kLegacy };

// "system" inside an application bundle (the path has ".app/Contents/MacOS/"), else "legacy".
InstallMode installModeOf(const std::string& executablePath);
const char* installModeText(InstallMode mode);

// What start-up settled and the request handler reads; never changes afterwards.
struct ServiceIdentity {
  std::string ownTeam;  // empty: a development build, peer signatures are not checked
  InstallMode installMode = InstallMode::kLegacy;
};

// Checks the envelope of every request (version, then the console user), answers "list" and hands
// the rest to the vmnet router or the USB requests. Runs only on the service queue.
class RequestHandler {
 public:
  using UsbRoute = std::function<Json(const Json& request, uint32_t peerUid)>;
  using VmnetRoute = std::function<Json(const Json& request, uint32_t peerUid)>;
  // "vmnet.attach", whose reply carries a descriptor and which needs the peer's process.
  using VmnetAttach = std::function<Reply(const Json& request, uint32_t peerUid, int32_t peerPid)>;

  RequestHandler(ServiceIdentity identity, os::ConsoleUser& console,
                 const usb::CaptureRegistry& captures, const vmnet::SessionRegistry& sessions,
                 UsbRoute usb, VmnetRoute vmnet, VmnetAttach attach = {});

  Reply handle(const Json& request, uint32_t peerUid) { return handle(request, peerUid, 0); }
  // peerPid: the peer's process as it connected; 0 when unknown.
  Reply handle(const Json& request, uint32_t peerUid, int32_t peerPid);
  // Written as text in one string, without a JSON tree: it is asked for often and can be long.
  // Sessions are aged at now.
  Reply statusReport(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

 private:
  ServiceIdentity identity_;
  std::string peerCheck_;      // the report's "peerCheck", fixed at start
  size_t reportCapacity_ = 0;  // room for the next report: the size of the last one
  os::ConsoleUser& console_;
  const usb::CaptureRegistry& captures_;
  const vmnet::SessionRegistry& sessions_;
  UsbRoute usb_;
  VmnetRoute vmnet_;
  VmnetAttach attach_;
};

}  // namespace tavik
