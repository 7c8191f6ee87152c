#include "vmnet/session_registry.h"

namespace tavik::vmnet {

SessionRegistry::SessionRegistry(os::SerialQueue serviceQueue)
    : serviceQueue_(std::move(serviceQueue)) {}

std::shared_ptr<TavikVmnetSession> SessionRegistry::find(const std::string& vmId) const {
  TAVIK_ASSERT_ON_QUEUE(serviceQueue_);
  auto it = sessions_.find(vmId);
  return it == sessions_.end() ? nullptr : it->second.session;
}

void SessionRegistry::insert(std::shared_ptr<TavikVmnetSession> session) {
  TAVIK_ASSERT_ON_QUEUE(serviceQueue_);
  std::string key = session->vmId;
  DescriptionText description(*session);
  sessions_.insert_or_assign(std::move(key), Entry{std::move(session), std::move(description)});
}

std::shared_ptr<TavikVmnetSession> SessionRegistry::remove(const std::string& vmId) {
  TAVIK_ASSERT_ON_QUEUE(serviceQueue_);
  auto it = sessions_.find(vmId);
  if (it == sessions_.end()) return nullptr;
  auto session = std::move(it->second.session);
  sessions_.erase(it);
  return session;
}

Json SessionRegistry::sessionList(std::chrono::system_clock::time_point now) const {
  TAVIK_ASSERT_ON_QUEUE(serviceQueue_);
  Json list = Json::array();
  for (const auto& [id, entry] : sessions_) list.push_back(sessionDescription(*entry.session, now));
  return list;
}

void SessionRegistry::writeSessionList(ReplyWriter& out,
                                       std::chrono::system_clock::time_point now) const {
  TAVIK_ASSERT_ON_QUEUE(serviceQueue_);
  out.beginArray();
  for (const auto& [id, entry] : sessions_) entry.description.write(out, *entry.session, now);
  out.endArray();
}

}  // namespace tavik::vmnet
