/*
 * Finds the processes that hold a device node open by comparing the descriptors listed in /proc
 * with the node. What cannot be read is passed over, so an empty result does not prove that nobody
 * has it open. Nothing is kept between calls.
 */
#include "usb/host/usbfs/node_users.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <string_view>

namespace tavik::usb::host::usbfs {
namespace {

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

std::string commOf(int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::vector<NodeUser> usersOfNode(const std::string& node, dev_t number) {
  std::vector<NodeUser> users;
  struct stat nodeStat {};
  // When the node is already gone, only the device number can still match.
  bool haveNode = ::stat(node.c_str(), &nodeStat) == 0;
  Dir proc(::opendir("/proc"), ::closedir);
  if (!proc) return users;
  while (auto* entry = ::readdir(proc.get())) {
    std::string_view name(entry->d_name);
    int32_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "1234" is a process, "self" and "12a" are not.
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    std::string fdDir = "/proc/" + std::string(name) + "/fd";
    Dir fds(::opendir(fdDir.c_str()), ::closedir);
    if (!fds) continue;  // gone, or not ours to look at
    while (auto* fd = ::readdir(fds.get())) {
      if (fd->d_name[0] == '.') continue;
      struct stat target {};
      // stat follows the link to the open file itself.
      if (::stat((fdDir + "/" + fd->d_name).c_str(), &target) != 0) continue;
      // A number of 0 means unknown. The type check matters because a block device can carry the
      // same number.
      bool sameNumber = number != 0 && S_ISCHR(target.st_mode) && target.st_rdev == number;
      bool sameFile =
          haveNode && target.st_dev == nodeStat.st_dev && target.st_ino == nodeStat.st_ino;
      if (sameNumber || sameFile) {
        users.push_back({pid, commOf(pid)});
        break;
      }
    }
  }
  std::sort(users.begin(), users.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return users;
}

}  // namespace tavik::usb::host::usbfs
