#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavik::testing {

// What systemd does for a Type=notify service with FileDescriptorStoreMax=, as far as the daemon
// can tell: its notification socket (NOTIFY_SOCKET) takes the state lines and FDSTORE=1 /
// FDNAME= / FDSTOREREMOVE=1, it keeps the descriptors stored (a second copy of one it holds
// under the same name is dropped, as systemd drops duplicates), and a start is passed the
// activation socket and the store as systemd passes them.
class StandInServiceManager {
 public:
  StandInServiceManager();
  ~StandInServiceManager();
  StandInServiceManager(const StandInServiceManager&) = delete;
  StandInServiceManager& operator=(const StandInServiceManager&) = delete;

  // "NOTIFY_SOCKET=<path>", for the daemon's environment.
  std::string notifySocketSetting() const { return "NOTIFY_SOCKET=" + path_; }

  // The descriptors a start is passed: the activation socket first under its unit's name, then
  // the store in the order it was filled. They stay the manager's.
  std::vector<std::pair<std::string, int>> passed(int activationSocket) const;

  // The names stored now, in order, one per descriptor.
  std::vector<std::string> storedNames() const;
  // Waits until a message with this line has come (since the last clearMessages()).
  bool waitForMessage(const std::string& line,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clearMessages();

  // "systemctl stop": every stored descriptor is closed.
  void emptyStore();

 private:
  void receive();

  std::string dir_, path_;
  int socket_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, int>> store_;
  std::vector<std::string> messages_;
  std::thread thread_;
};

}  // namespace tavik::testing
