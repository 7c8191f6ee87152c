/*
 * Keeps the sessions in a map ordered by vm id, beside a list text that points at the same
 * sessions. Insert and remove change the map first and then remake the text, so a report finds the
 * two in step and in the same order. Lookups, changes and lists all assert the service queue,
 * which takes the place of a lock.
 */
#include "vmnet/session_registry.h"

namespace tavik::vmnet {

SessionRegistry::SessionRegistry(os::SerialQueue serviceQueue)
    : serviceQueue_(std::move(serviceQueue)) {}

std::shared_ptr<TavikVmnetSession> SessionRegistry::find(const std::string& vmId) const {
  TAVIK_ASSERT_ON_QUEUE(serviceQueue_);
  auto it = sessions_.find(vmId);
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionRegistry::insert(std::shared_ptr<TavikVmnetSession> session) {
  TAVIK_ASSERT_ON_QUEUE(serviceQueue_);
  std::string key = session->vmId;
  sessions_.insert_or_assign(std::move(key), std::move(session));
  remakeListText();
}

std::shared_ptr<TavikVmnetSession> SessionRegistry::remove(const std::string& vmId) {
  TAVIK_ASSERT_ON_QUEUE(serviceQueue_);
  auto it = sessions_.find(vmId);
  if (it == sessions_.end()) return nullptr;
  auto session = std::move(it->second);
  sessions_.erase(it);
  // The local pointer still holds the removed session here, so the old text points at a live
  // record until it is remade.
  remakeListText();
  return session;
}

Json SessionRegistry::sessionList(std::chrono::system_clock::time_point now) const {
  TAVIK_ASSERT_ON_QUEUE(serviceQueue_);
  Json list = Json::array();
  for (const auto& [id, session] : sessions_) list.push_back(sessionDescription(*session, now));
  return list;
}

void SessionRegistry::writeSessionList(ReplyWriter& out,
                                       std::chrono::system_clock::time_point now) const {
  TAVIK_ASSERT_ON_QUEUE(serviceQueue_);
  listText_.write(out, now);
}

void SessionRegistry::remakeListText() {
  listText_.clear();
  for (const auto& [id, session] : sessions_) listText_.add(*session);
}

}  // namespace tavik::vmnet
