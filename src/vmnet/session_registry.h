#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "core/json.h"
#include "os/serial_queue.h"
#include "vmnet/session.h"
#include "vmnet/session_list_text.h"

namespace tavik::vmnet {

// The live sessions by vm id (exact text, letter case counts), and the service queue on which
// deferred teardowns run. Made once at start-up; every other call runs on the service queue.
class SessionRegistry {
 public:
  explicit SessionRegistry(os::SerialQueue serviceQueue);

  std::shared_ptr<TavikVmnetSession> find(const std::string& vmId) const;
  // One entry per vm id; a session is inserted only once its start has succeeded.
  void insert(std::shared_ptr<TavikVmnetSession> session);
  // The removed session, or none when the vm id has none.
  std::shared_ptr<TavikVmnetSession> remove(const std::string& vmId);
  size_t size() const { return sessions_.size(); }

  // A description of every registered session, each aged at now; an empty array when there is
  // none.
  Json sessionList(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
  // The same list written as text.
  void writeSessionList(ReplyWriter& out, std::chrono::system_clock::time_point now) const;

  const os::SerialQueue& serviceQueue() const { return serviceQueue_; }

 private:
  // The list text, made anew for the sessions now registered, whose texts are final.
  void remakeListText();

  os::SerialQueue serviceQueue_;
  std::map<std::string, std::shared_ptr<TavikVmnetSession>> sessions_;
  SessionListText listText_;
};

}  // namespace tavik::vmnet
