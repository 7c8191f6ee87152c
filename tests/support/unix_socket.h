#pragma once

// For tests: a client connection to a Unix-domain stream socket.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace tavik::testing {

// A connected client socket, as the calling process's user; -1 on failure.
inline int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What a connection brought until its end (or nothing came for the timeout): its bytes and the
// descriptors passed with them (SCM_RIGHTS), which the caller now owns.
struct ReceivedWithDescriptors {
  std::string bytes;
  std::vector<int> descriptors;
  int readsWithDescriptors = 0;  // reads that carried any
  bool firstReadHadOne = false;
};

inline ReceivedWithDescriptors receiveWithDescriptors(int fd, int timeoutMs = 10'000) {
  ReceivedWithDescriptors got;
  for (bool first = true;; first = false) {
    char buf[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    iovec part{buf, sizeof buf};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, timeoutMs) <= 0) break;
    ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n <= 0) break;
    bool carried = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
        int each;
        std::memcpy(&each, CMSG_DATA(c) + i * sizeof(int), sizeof each);
        got.descriptors.push_back(each);
        carried = true;
      }
    }
    if (carried) ++got.readsWithDescriptors;
    if (first) got.firstReadHadOne = carried;
    got.bytes.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace tavik::testing
