/*
 * Clears what an earlier run left behind: socket files that no registered session claims, then
 * whatever the vmnet layer reports removing, all logged in one line.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "core/log.h"
#include "vmnet/vmnet_sessions.h"

namespace tavik::vmnet {

void VmnetSessions::removeLeftovers() {
  std::set<std::string> listening;
  for (const auto& description : registry_.sessionList()) {
    if (auto session = registry_.find(description["id"].get<std::string>())) {
      listening.insert(session->socketPath);
    }
  }
  // Only sockets go: the directory is the daemon's, but nothing else in it was made by a session.
  size_t sockets = 0;
  // With an error code, a directory that cannot be opened yields an empty range instead of an
  // exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(config_.socketDirectory, error)) {
    std::string path = entry.path().string();
    struct stat st {};
    // lstat judges the entry itself, so a symbolic link to a socket stays. Paths are compared as
    // text, so socketPath must be spelled as the iterator spells it.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || listening.count(path) != 0) {
      continue;
    }
    if (::unlink(path.c_str()) == 0) ++sockets;
  }

  std::vector<std::string> removed = vmnet_.removeLeftovers();
  if (sockets > 0) removed.push_back(std::to_string(sockets) + " session sockets");
  if (removed.empty()) return;
  std::string text;
  for (const auto& what : removed) text += (text.empty() ? "" : ", ") + what;
  logLine("vmnet: removed what an earlier run left: %@", text);
}

}  // namespace tavik::vmnet
