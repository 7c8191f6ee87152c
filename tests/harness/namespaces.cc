/*
 * Moves the calling process into its own mount and network namespaces, mounts a private /run and
 * /sys there, and records success in one process-wide flag. The check for the shared network reads
 * that flag before it looks for the TAP device and the programs. The console user is a file below
 * /run, so it can be published only once the setup has made the directories for it.
 */
#include "harness/namespaces.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tavik::testing {
namespace {

bool entered = false;

// Reads errno, so it must directly follow the failed call; it returns false so that the caller can
// return its result.
bool fail(std::string* why, const char* what) {
  if (why) *why = std::string(what) + ": " + std::strerror(errno);
  return false;
}

// A new network namespace starts with lo down. The flags are read first so that IFF_UP is added to
// those already set.
void loopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &req) == 0) {
    req.ifr_flags |= IFF_UP;
    ::ioctl(fd, SIOCSIFFLAGS, &req);
  }
  ::close(fd);
}

}  // namespace

bool enterPrivateNamespaces(std::string* why) {
  if (::geteuid() != 0) {
    if (why) *why = "not root";
    return false;
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return fail(why, "unshare");
  // Where / is a shared mount, the mounts below would spread to the rest of the machine without
  // this.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail(why, "mount --make-rprivate /");
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    return fail(why, "mount tmpfs /run");
  // A sysfs mount shows the network devices of the namespace it was mounted in, so this has to
  // follow unshare.
  if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return fail(why, "mount sysfs /sys");
  ::mkdir("/run/systemd", 0755);
  ::mkdir("/run/systemd/seats", 0755);
  loopbackUp();
  // Set last, so that a setup that failed halfway still reads as not entered.
  entered = true;
  return true;
}

bool inPrivateNamespaces() {
  return entered;
}

void setConsoleUser(uid_t uid) {
  const char* path = "/run/systemd/seats/seat0";
  if (uid == 0) {
    ::unlink(path);
    return;
  }
  std::ofstream seat(path, std::ios::trunc);
  seat << "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\nACTIVE=c1\nACTIVE_UID="
       << uid << "\nSESSIONS=c1\nUIDS=" << uid << "\n";
}

std::string sharedNetworkUnavailable() {
  if (!inPrivateNamespaces()) return "needs root and private namespaces";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  for (const char* program : {"/usr/sbin/dnsmasq", "/usr/sbin/nft"}) {
    if (::access(program, X_OK) != 0) return std::string("no ") + program + " (scripts/setup.sh)";
  }
  return {};
}

}  // namespace tavik::testing
