#include "core/request_handler.h"

namespace tavik {

InstallMode installModeOf(const std::string& executablePath) {
  return executablePath.find(".app/Contents/MacOS/") != std::string::npos ? InstallMode::kSystem
                                                                          : InstallMode::kLegacy;
}

const char* installModeText(InstallMode mode) {
  return mode == InstallMode::kSystem ? "system" : "legacy";
}

RequestHandler::RequestHandler(ServiceIdentity identity, os::ConsoleUser& console,
                               const usb::CaptureRegistry& captures,
                               const vmnet::SessionRegistry& sessions, UsbRoute usb,
                               VmnetRoute vmnet)
    : identity_(std::move(identity)),
      console_(console),
      captures_(captures),
      sessions_(sessions),
      usb_(std::move(usb)),
      vmnet_(std::move(vmnet)) {}

Json RequestHandler::handle(const Json& request, uint32_t peerUid) {
  auto v = request.find("v");
  if (v == request.end() || !v->is_number() || v->get<double>() != 1.0) {
    return errorReply("protocol version");
  }
  if (peerUid == 0 || peerUid != console_.consoleUid()) return errorReply("not console user");

  auto op = request.find("op");
  if (op != request.end() && op->is_string()) {
    const auto& name = op->get_ref<const std::string&>();
    if (name == "list") return statusReport();
    if (name.starts_with("vmnet.")) return vmnet_(request, peerUid);
  }
  return usb_(request);
}

Json RequestHandler::statusReport() const {
  Json report = Json::object();
  report["lost"] = captures_.lostView();
  report["captured"] = captures_.capturedView();
  report["held"] = captures_.heldView();
  report["vmnet"] = sessions_.sessionList();
  report["protocol"] = 3;
  report["managed"] = installModeText(identity_.installMode);
  report["peerCheck"] = identity_.ownTeam.empty() ? "uid" : "team:" + identity_.ownTeam;
  report["ok"] = true;
  return report;
}

}  // namespace tavik
