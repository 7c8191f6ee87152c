/*
 * Carries out one request and reply over a Unix stream socket, and separately hands a descriptor
 * to another process. Both exchange functions run the same connect, send and read sequence and
 * differ in the reader they pass in: a plain read, or a recvmsg that also collects descriptors.
 * Failures come back as text in the result, so a caller looks at `error` as well as `connected`.
 */
#include "unix_exchange.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "os/descriptor_passing.h"

namespace tavik::tools {
namespace {

// Reads into `buffer`: a plain read, or recvmsg where the reply may carry descriptors. Returns
// what read() returns.
using ReadSome = std::function<ssize_t(int fd, char* buffer, size_t size)>;

Exchange exchangeWith(const std::string& path, const std::string& text, SendEnd end,
                      const ReadSome& readSome) {
  Exchange result;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The size must stay below that of sun_path so that the zeroed address keeps a terminating null:
  // with Linux's 108-byte array, 107 bytes pass and 108 are refused.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    result.error = "socket path is empty or longer than " +
                   std::to_string(sizeof address.sun_path - 1) + " bytes: " + path;
    return result;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    result.error = "cannot connect to " + path + ": " + std::strerror(errno);
    return result;
  }
  result.connected = true;
  ucred cred{};
  socklen_t len = sizeof cred;
  // Peer identity is optional: if the query fails, `peer` stays empty and the exchange goes on.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
      cred.pid > 0) {
    result.peer = PeerIds{cred.pid, cred.uid};
  }

  // A refused client is answered before its request is read, and the server may have closed the
  // connection by the time the text goes out: the reply is still there to be read.
  int sendError = 0;
  for (size_t sent = 0; sent < text.size();) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE; without it, SIGPIPE would by default end the
    // process before the reply is read.
    ssize_t n = ::send(fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sendError = n < 0 ? errno : EPIPE;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  if (end == SendEnd::kHalfClose) ::shutdown(fd.get(), SHUT_WR);
  char buffer[65536];
  for (;;) {
    ssize_t n = readSome(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.reply.append(buffer, static_cast<size_t>(n));
  }
  // Any reply outweighs a failed send. With no reply the error is set while `connected` stays
  // true.
  if (sendError != 0 && result.reply.empty()) {
    result.error = "send to " + path + ": " + std::strerror(sendError);
  }
  return result;
}

}  // namespace

Exchange exchange(const std::string& path, const std::string& text, SendEnd end) {
  return exchangeWith(path, text, end,
                      [](int fd, char* buffer, size_t size) { return ::read(fd, buffer, size); });
}

DescriptorExchange exchangeForDescriptor(const std::string& path, const std::string& text) {
  DescriptorExchange result;
  result.text =
      exchangeWith(path, text, SendEnd::kKeepOpen, [&](int fd, char* buffer, size_t size) {
        iovec data{buffer, size};
        // Room for a few descriptors, so that a sender of more than one is seen and its extras
        // closed rather than silently dropped with MSG_CTRUNC.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        // Returns before the control data is looked at, leaving errno for the caller's EINTR
        // retry.
        if (n < 0) return n;
        if (message.msg_flags & MSG_CTRUNC) result.controlTruncated = true;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
          if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
          // cmsg_len includes the header: on 64-bit Linux two descriptors give 24, less 16 for
          // CMSG_LEN(0), so 8 / 4 = 2.
          size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (size_t i = 0; i < count; ++i) {
            int received;
            std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
            // The kernel has already installed the descriptor in this process, so it gets an owner
            // at once. The count runs across all reads of the reply, so only the very first is
            // kept.
            os::UniqueFd owned(received);
            if (++result.descriptorsReceived == 1) result.descriptor = std::move(owned);
          }
        }
        return n;
      });
  return result;
}

bool sendDescriptor(int socketFd, int descriptor, std::string* error) {
  // On a stream socket, SCM_RIGHTS needs at least one byte of ordinary data to travel with.
  const char byte = 0;
  for (;;) {
    ssize_t n = os::sendWithDescriptor(socketFd, &byte, 1, descriptor, MSG_NOSIGNAL);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    *error = std::string("cannot pass the device to the engine on descriptor ") +
             std::to_string(socketFd) + ": " + (n < 0 ? std::strerror(errno) : "nothing sent");
    return false;
  }
}

}  // namespace tavik::tools
