#include "vmnet/session.h"

namespace tavik::vmnet {

TavikVmnetSession::TavikVmnetSession(std::string vmId_, std::string mode_,
                                     std::optional<std::string> interfaceName_, std::string mac_,
                                     std::string socketPath_, uint32_t owner_)
    : vmId(std::move(vmId_)),
      mode(std::move(mode_)),
      interfaceName(std::move(interfaceName_)),
      mac(std::move(mac_)),
      socketPath(std::move(socketPath_)),
      owner(owner_),
      queue("net.corvane.tavik.vmnet." + vmId),
      started(std::chrono::system_clock::now()) {}

Json sessionDescription(const TavikVmnetSession& s, std::chrono::system_clock::time_point now) {
  Json d = Json::object();
  d["id"] = s.vmId;
  d["mode"] = s.mode;
  d["interface"] = s.interfaceName ? Json(*s.interfaceName) : Json(nullptr);
  d["mac"] = s.mac;
  d["socket"] = s.socketPath;
  d["connected"] = s.connected.load();
  d["toGuest"] = s.toGuest.load();
  d["toGuestDropped"] = s.toGuestDropped.load();
  d["fromGuest"] = s.fromGuest.load();
  d["fromGuestDropped"] = s.fromGuestDropped.load();
  d["hostArpBroadcast"] = s.hostArpBroadcast.load();
  d["seconds"] = std::chrono::duration<double>(now - s.started).count();
  return d;
}

}  // namespace tavik::vmnet
