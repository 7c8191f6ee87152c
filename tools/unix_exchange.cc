/*
 * Runs one blocking request and reply over a Unix stream socket, with all state held in the
 * returned result. Path and connect failures return early with an error text. After that, a failed
 * send still leads into the read loop, and only then is it decided whether the failure counts.
 */
#include "unix_exchange.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/unique_fd.h"

namespace tavik::tools {

Exchange exchange(const std::string& path, const std::string& text, SendEnd end) {
  Exchange result;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less than the array size keeps one zero byte from the initializer as terminator: with
  // 108 bytes, a 107-byte path passes and 108 is refused.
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
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
      cred.pid > 0) {
    result.peer = PeerIds{cred.pid, cred.uid};
  }

  // A refused client is answered before its request is read, and the server may have closed the
  // connection by the time the text goes out: the reply is still there to be read.
  int sendError = 0;
  for (size_t sent = 0; sent < text.size();) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would by default end
    // the process before the reply is read.
    ssize_t n = ::send(fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sendError = n < 0 ? errno : EPIPE;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  // Without this, a server reading until end of stream would wait for us while we wait for its
  // reply.
  if (end == SendEnd::kHalfClose) ::shutdown(fd.get(), SHUT_WR);
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.reply.append(buffer, static_cast<size_t>(n));
  }
  if (sendError != 0 && result.reply.empty()) {
    result.error = "send to " + path + ": " + std::strerror(sendError);
  }
  return result;
}

}  // namespace tavik::tools
