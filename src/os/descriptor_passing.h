#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstring>

namespace tavik::os {

// Sends `size` bytes on a Unix socket with one descriptor attached (SCM_RIGHTS), in one sendmsg:
// its result, errno as sendmsg left it. The receiver gets the descriptor with the first of the
// bytes; the caller keeps its own copy and closes it when it likes.
inline ssize_t sendWithDescriptor(int socket, const void* data, size_t size, int descriptor,
                                  int flags) {
  iovec bytes{const_cast<void*>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
  return ::sendmsg(socket, &message, flags);
}

}  // namespace tavik::os
