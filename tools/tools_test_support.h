#pragma once

// For the tools' tests: a temporary directory, and a stand-in daemon that answers one request
// line with a fixed text and may pass descriptors with it, as "vmnet.attach" does.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tavik::tools {

// A directory removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/tavik-tools-test-XXXXXX";
    if (::mkdtemp(name)) path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A Unix stream socket bound at `path` and listening for one connection; -1 on failure.
inline int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(fd, 1) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// Serves one connection on a Unix socket: reads one line (or, for an answer of several lines,
// until the end of the client's sending side), answers `answer` with the given
// descriptors attached to it (SCM_RIGHTS; none: a plain write) and closes. The descriptors stay
// the test's.
class StandInDaemon {
 public:
  StandInDaemon(const std::string& path, std::string answer, std::vector<int> descriptors = {})
      : answer_(std::move(answer)), descriptors_(std::move(descriptors)) {
    fd_ = listenAt(path);
    listening_ = fd_ >= 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~StandInDaemon() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  StandInDaemon(const StandInDaemon&) = delete;
  StandInDaemon& operator=(const StandInDaemon&) = delete;
  bool listening() const { return listening_; }
  // The line the client sent, once the one connection has been served.
  const std::string& received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char byte;
    // A one-line answer answers a line; one of several lines waits for the end of the request.
    while (::read(c, &byte, 1) == 1) {
      received_ += byte;
      if (byte == '\n' && answer_.find('\n') == answer_.rfind('\n')) break;
    }
    iovec data{answer_.data(), answer_.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * descriptors_.size()));
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (!descriptors_.empty()) {
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      cmsghdr* h = CMSG_FIRSTHDR(&message);
      h->cmsg_level = SOL_SOCKET;
      h->cmsg_type = SCM_RIGHTS;
      h->cmsg_len = CMSG_LEN(sizeof(int) * descriptors_.size());
      std::memcpy(CMSG_DATA(h), descriptors_.data(), sizeof(int) * descriptors_.size());
    }
    if (!answer_.empty()) (void)!::sendmsg(c, &message, MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  bool listening_ = false;
  std::string answer_;
  std::vector<int> descriptors_;
  std::string received_;
  std::thread thread_;
};

}  // namespace tavik::tools
