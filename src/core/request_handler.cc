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
                               VmnetRoute vmnet, VmnetAttach attach)
    : identity_(std::move(identity)),
      peerCheck_(identity_.ownTeam.empty() ? "uid" : "team:" + identity_.ownTeam),
      console_(console),
      captures_(captures),
      sessions_(sessions),
      usb_(std::move(usb)),
      vmnet_(std::move(vmnet)),
      attach_(std::move(attach)) {}

Reply RequestHandler::handle(const Json& request, uint32_t peerUid, int32_t peerPid) {
  auto v = request.find("v");
  if (v == request.end() || !v->is_number() || v->get<double>() != 1.0) {
    return errorReply("protocol version");
  }
  if (peerUid == 0 || !console_.serves(peerUid)) return errorReply("not console user");

  auto op = request.find("op");
  if (op != request.end() && op->is_string()) {
    const auto& name = op->get_ref<const std::string&>();
    if (name == "list") return statusReport();
    if (name == "vmnet.attach" && attach_) return attach_(request, peerUid, peerPid);
    if (name.starts_with("vmnet.")) return vmnet_(request, peerUid);
  }
  return usb_(request, peerUid);
}

Reply RequestHandler::statusReport(std::chrono::system_clock::time_point now) {
  ReplyWriter out(reportCapacity_ + 256);  // grown sessions and devices rarely need more
  auto keys = [&out](ReplyWriter::Name name, const auto& forEachKey) {
    out.key(name);
    out.beginArray();
    forEachKey([&out](const std::string& key) { out.value(key); });
    out.endArray();
  };
  // Members sorted by name, as the reply has always had them.
  out.beginObject();
  keys("captured", [&](auto f) { captures_.forEachCapturedKey(f); });
  keys("held", [&](auto f) { captures_.forEachHeldKey(f); });
  keys("lost", [&](auto f) { captures_.forEachLostKey(f); });
  out.member("managed", installModeText(identity_.installMode));
  out.member("ok", true);
  out.member("peerCheck", peerCheck_);
  out.member("protocol", 3);
  out.key("vmnet");
  sessions_.writeSessionList(out, now);
  out.endObject();
  std::string text = std::move(out).text();
  // Must be read before the move below gives the text away.
  reportCapacity_ = text.size();
  return Reply::fromText(std::move(text));
}

}  // namespace tavik
