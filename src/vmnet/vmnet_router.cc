/*
 * Picks the action for a request by its op and builds the JSON reply. Starts go to the session
 * object with the caller's uid, while stops look the session up in the registry and tear it down
 * before replying. The interface list joins vmnet's names with the host's descriptions.
 */
#include "vmnet/vmnet_router.h"

#include <map>

#include "vmnet/vmnet_checks.h"

namespace tavik::vmnet {

Json VmnetRouter::handle(const Json& request, uint32_t peerUid) {
  auto op = request.find("op");
  std::string name = op != request.end() && op->is_string() ? op->get<std::string>() : "";
  if (name == "vmnet.interfaces") return interfaces();
  if (name == "vmnet.list") {
    Json reply = Json::object();
    reply["ok"] = true;
    reply["sessions"] = sessions_.registry().sessionList();
    return reply;
  }
  if (name == "vmnet.start") return sessions_.start(request, peerUid);
  if (name == "vmnet.stop") return stop(request);
  return errorReply("unknown op");
}

Json VmnetRouter::interfaces() {
  struct Description {
    std::string display;
    std::string type;
  };
  std::map<std::string, Description> described;  // the later of two with one name wins
  if (auto all = sessions_.hosts().all()) {
    for (const auto& info : *all) {
      if (info.name.empty()) continue;
      described[info.name] = {info.display.value_or(info.name), info.type.value_or("")};
    }
  }
  Json list = Json::array();
  // vmnet's list decides which names appear and in what order; the host's data only adds texts.
  for (const auto& name : sessions_.bridgeableInterfaces()) {
    auto it = described.find(name);
    Json entry = Json::object();
    entry["name"] = name;
    entry["display"] = it != described.end() ? it->second.display : name;
    entry["type"] = it != described.end() ? it->second.type : "";
    list.push_back(std::move(entry));
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["interfaces"] = std::move(list);
  return reply;
}

Json VmnetRouter::stop(const Json& request) {
  auto id = request.find("id");
  if (id == request.end() || !isVmId(*id)) return errorReply("bad vm id");
  // The lookup takes the id as spelled, though isVmId accepts either letter case: an upper-case
  // spelling of a running lower-case id gives "stopped" 0.
  auto session = sessions_.registry().find(id->get<std::string>());
  if (session) sessions_.teardown(session, "stopped by the core");
  Json reply = Json::object();
  reply["ok"] = true;
  reply["stopped"] = session ? 1 : 0;
  return reply;
}

}  // namespace tavik::vmnet
