/*
 * Plays the service manager's end of the systemd notification protocol: a thread takes datagrams
 * from a Unix socket, records their lines, and keeps or closes the descriptors that came along.
 * The messages and the store of named descriptors are shared between that thread and the test's
 * calls under one mutex. Stored descriptors stay open here when their sender exits, so a test can
 * pass them to the next daemon. Shutdown stops the thread before anything it uses is closed.
 */
#include "harness/stand_in_service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace tavik::testing {
namespace {

// Descriptor passing gives each copy a new number, so identity is judged by device and inode. A
// failed fstat counts as different.
bool sameFile(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

StandInServiceManager::StandInServiceManager() {
  char dir[] = "/tmp/tavik-manager-XXXXXX";
  // mkdtemp makes the directory 0700; the chmod after it lets other users reach the socket inside.
  dir_ = ::mkdtemp(dir);
  ::chmod(dir_.c_str(), 0755);
  path_ = dir_ + "/notify";
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::pipe2(wake_, O_CLOEXEC);
  // Started last, since the thread uses the socket and the pipe at once.
  thread_ = std::thread([this] { receive(); });
}

StandInServiceManager::~StandInServiceManager() {
  (void)!::write(wake_[1], "x", 1);
  // The byte in the pipe ends the thread's endless poll. Joining before the store is emptied keeps
  // a late datagram from adding a descriptor nobody would close.
  thread_.join();
  emptyStore();
  ::close(socket_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

void StandInServiceManager::receive() {
  for (;;) {
    pollfd entries[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) continue;
    if (entries[1].revents != 0) return;
    char text[4096];
    iovec part{text, sizeof text - 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(socket_, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) continue;
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // cmsg_len counts the header too. With a 16-byte header, two descriptors give 24, and (24 -
      // 16) / 4 = 2.
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
    std::istringstream lines(std::string(text, static_cast<size_t>(n)));
    // The name that descriptors get when the message has no FDNAME line.
    std::string line, name = "stored";
    bool store = false, remove = false;
    // Held until the store is updated as well, so a test that has seen a line through
    // waitForMessage also finds that message's effect on the store.
    std::lock_guard lock(mutex_);
    while (std::getline(lines, line)) {
      messages_.push_back(line);
      if (line == "FDSTORE=1") store = true;
      if (line == "FDSTOREREMOVE=1") remove = true;
      if (line.starts_with("FDNAME=")) name = line.substr(7);
    }
    // Acts only after all lines are read, so FDNAME may come before or after the command. Every
    // entry of that name goes.
    if (remove) {
      for (auto it = store_.begin(); it != store_.end();) {
        if (it->first == name) {
          ::close(it->second);
          it = store_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (int fd : fds) {
      bool duplicate = false;
      // Both name and file must match: the same file under a second name is kept as a separate
      // entry.
      for (const auto& [held, heldFd] : store_) duplicate |= held == name && sameFile(heldFd, fd);
      // recvmsg made these descriptors this process's own, so those not stored must be closed
      // here.
      if (!store || duplicate) {
        ::close(fd);
      } else {
        store_.emplace_back(name, fd);
      }
    }
  }
}

// The activation socket comes first, then the store in order of arrival. The numbers are borrowed:
// the store still owns its descriptors, and they become invalid once removed or emptied.
std::vector<std::pair<std::string, int>> StandInServiceManager::passed(int activationSocket) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, int>> all{{"tavik-usb-helper.socket", activationSocket}};
  all.insert(all.end(), store_.begin(), store_.end());
  return all;
}

std::vector<std::string> StandInServiceManager::storedNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, fd] : store_) names.push_back(name);
  return names;
}

// Earlier messages count too, so a line from before the call matches until clearMessages(). The
// list is checked at least once even with a zero timeout, and the lock is released during the
// sleep so that the thread can add to it.
bool StandInServiceManager::waitForMessage(const std::string& line,
                                           std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  do {
    {
      std::lock_guard lock(mutex_);
      for (const auto& m : messages_) {
        if (m == line) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

void StandInServiceManager::clearMessages() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

void StandInServiceManager::emptyStore() {
  std::lock_guard lock(mutex_);
  for (const auto& [name, fd] : store_) ::close(fd);
  store_.clear();
}

}  // namespace tavik::testing
