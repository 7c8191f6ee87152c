#include "usb/host/usbfs/node_users.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

namespace tavik::usb::host::usbfs {

std::optional<NodeUser> nodeUser(int32_t pid, const std::string& node, dev_t number) {
  if (pid <= 0) return std::nullopt;
  struct stat nodeStat {};
  bool haveNode = ::stat(node.c_str(), &nodeStat) == 0;
  std::string proc = "/proc/" + std::to_string(pid);
  std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir((proc + "/fd").c_str()), ::closedir);
  if (!fds) return std::nullopt;  // gone
  while (auto* fd = ::readdir(fds.get())) {
    if (fd->d_name[0] == '.') continue;
    struct stat target {};
    if (::fstatat(::dirfd(fds.get()), fd->d_name, &target, 0) != 0) continue;
    bool sameNumber = number != 0 && S_ISCHR(target.st_mode) && target.st_rdev == number;
    bool sameFile =
        haveNode && target.st_dev == nodeStat.st_dev && target.st_ino == nodeStat.st_ino;
    if (sameNumber || sameFile) {
      std::ifstream in(proc + "/comm");
      NodeUser user{pid, {}};
      std::getline(in, user.name);
      return user;
    }
  }
  return std::nullopt;
}

}  // namespace tavik::usb::host::usbfs
