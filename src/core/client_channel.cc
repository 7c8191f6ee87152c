#include "core/client_channel.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "os/process_info.h"
#include "os/unique_fd.h"

namespace tavik {

RequestText readRequestLine(int fd, std::chrono::steady_clock::time_point deadline) {
  RequestText result;
  char chunk[4096];
  while (true) {
    if (result.text.size() >= kMaxRequestBytes) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.outcome = ReadOutcome::kTimedOut;
      break;
    }
    // Look at what is there without taking it, then take exactly up to the line feed, so the
    // bytes after it stay unread, as with one-byte reads.
    size_t room = std::min(sizeof chunk, kMaxRequestBytes - result.text.size());
    ssize_t seen = ::recv(fd, chunk, room, MSG_PEEK);
    if (seen <= 0) break;
    auto* lf = static_cast<char*>(std::memchr(chunk, '\n', static_cast<size_t>(seen)));
    size_t take = lf ? static_cast<size_t>(lf - chunk) + 1 : static_cast<size_t>(seen);
    ssize_t got = ::recv(fd, chunk, take, 0);
    if (got <= 0) break;
    bool ended = got > 0 && static_cast<size_t>(got) == take && lf != nullptr;
    result.text.append(chunk, ended ? take - 1 : static_cast<size_t>(got));
    if (ended) break;
  }
  return result;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0) std::perror("tavik-usb-helper: write");
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

ClientChannel::ClientChannel(int listenFd, std::string ownTeam, PeerCheck peerCheck,
                             os::SerialQueue serviceQueue, Handler handler)
    : listenFd_(listenFd),
      ownTeam_(std::move(ownTeam)),
      peerCheck_(std::move(peerCheck)),
      serviceQueue_(std::move(serviceQueue)),
      handler_(std::move(handler)) {}

void ClientChannel::run() {
  for (;;) serveOne();
}

bool ClientChannel::serveOne() {
  int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return false;
  serve(connection);
  return true;
}

namespace {

// The reply, then its line feed only if the whole reply went out. Both go in one buffer: the line
// feed is its last byte, so it is written only after every byte of the reply was.
void sendReply(int fd, Reply reply) {
  std::string text = std::move(reply).text();
  text += '\n';
  writeAll(fd, text.data(), text.size());
}

}  // namespace

void ClientChannel::serve(int connection) {
  os::UniqueFd fd(connection);
  auto deadline = std::chrono::steady_clock::now() + kRequestDeadline;

  timeval limit{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  auto peer = os::peerUid(fd.get());
  if (!peer) return;

  if (!ownTeam_.empty()) {
    PeerCheckResult check = peerCheck_(fd.get(), ownTeam_);
    if (!check.pass) {
      if (refusals_++ < 8) {
        logPlain(formatMessage("tavik-usb-helper: refused a client of uid %u: %s\n",
                               {toLogArg(*peer), toLogArg(check.reason)}));
      }
      sendReply(fd.get(), errorReply("unsigned-client: " + check.reason));
      return;
    }
  }

  RequestText request = readRequestLine(fd.get(), deadline);
  if (request.outcome == ReadOutcome::kTimedOut) return;

  Reply reply;
  auto parsed = parseJson(request.text);
  if (parsed && parsed->is_object()) {
    serviceQueue_.sync([&] { reply = handler_(*parsed, *peer); });
  } else {
    reply = errorReply("bad json");
  }
  sendReply(fd.get(), std::move(reply));
}

}  // namespace tavik
