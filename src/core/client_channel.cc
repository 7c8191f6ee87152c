#include "core/client_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/log.h"
#include "os/process_info.h"

namespace tavik {

using namespace std::chrono_literals;

constexpr int kAcceptsPerPass = 16;

RequestLine::RequestLine(Clock::time_point accepted)
    : deadline_(accepted + kRequestDeadline), quietUntil_(accepted + kIoTimeLimit) {}

RequestLine::Progress RequestLine::readReady(int fd, Clock::time_point now) {
  char chunk[16384];
  for (;;) {
    size_t want = std::min(sizeof chunk, kMaxRequestBytes - text_.size());
    ssize_t n = ::recv(fd, chunk, want, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::kReading;
    if (n <= 0) return Progress::kComplete;  // end of stream or a read error
    auto got = static_cast<size_t>(n);
    auto* lf = static_cast<const char*>(std::memchr(chunk, '\n', got));
    if (lf) {
      text_.append(chunk, static_cast<size_t>(lf - chunk));
      unread_ = got;
      return Progress::kComplete;
    }
    // The same bytes again, taken out of the socket this time.
    while ((n = ::recv(fd, chunk, got, 0)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return Progress::kComplete;
    got = static_cast<size_t>(n);
    text_.append(chunk, got);
    if (text_.size() >= kMaxRequestBytes) return Progress::kComplete;
    if (now >= deadline_) return Progress::kTimedOut;
    quietUntil_ = now + kIoTimeLimit;
    if (got < want) return Progress::kReading;  // that was all there was; poll tells of more
  }
}

namespace {

// For poll: rounded up, so that it never wakes before the time.
int millisecondsUntil(RequestLine::Clock::time_point time, RequestLine::Clock::time_point now) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(time - now).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

void makeNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

ClientChannel::ClientChannel(os::UniqueFd listenSocket, std::string ownTeam, PeerCheck peerCheck,
                             os::SerialQueue serviceQueue, Handler handler,
                             LimitedLogLine::Clock::duration countPeriod)
    : ClientChannel(
          std::move(listenSocket), std::move(ownTeam), std::move(peerCheck),
          std::move(serviceQueue),
          PeerHandler([handler = std::move(handler)](const Json& request, uint32_t uid, int32_t) {
            return handler(request, uid);
          }),
          countPeriod) {}

ClientChannel::ClientChannel(os::UniqueFd listenSocket, std::string ownTeam, PeerCheck peerCheck,
                             os::SerialQueue serviceQueue, PeerHandler handler,
                             LimitedLogLine::Clock::duration countPeriod)
    : listenSocket_(std::move(listenSocket)),
      ownTeam_(std::move(ownTeam)),
      peerCheck_(std::move(peerCheck)),
      serviceQueue_(std::move(serviceQueue)),
      handler_(std::move(handler)),
      sender_(kMaxSendingReplies, countPeriod) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_.reset(ends[0]);
    wakeWrite_.reset(ends[1]);
  }
}

void ClientChannel::run() {
  // Accepted only when poll tells of a connection; non-blocking all the same, so that one that
  // went away in between cannot hold the thread.
  if (listenSocket_) makeNonBlocking(listenSocket_.get());
  while (!stopping_ || !reading_.empty()) step();
  sender_.drain();
}

void ClientChannel::stop() {
  char byte = 's';
  [[maybe_unused]] ssize_t n = ::write(wakeWrite_.get(), &byte, 1);
}

void ClientChannel::serve(int connection) {
  makeNonBlocking(connection);
  admit(os::UniqueFd(connection));
  while (!reading_.empty()) step();
  sender_.drain();
}

void ClientChannel::beginStop() {
  stopping_ = true;
  // Connections still in the backlog are reset, new ones refused; those that waited for their
  // turn were never read and are closed as they are.
  listenSocket_.reset();
  waiting_.clear();
}

void ClientChannel::step() {
  auto now = Clock::now();
  bool accepting = listenSocket_ && !stopping_ && now >= acceptPausedUntil_;

  // Wake for the first connection to fall quiet, or at the end of a pause in accepting.
  std::optional<Clock::time_point> wake;
  auto wakeBy = [&](std::optional<Clock::time_point> t) {
    if (t) wake = wake ? std::min(*wake, *t) : *t;
  };
  for (const auto& c : reading_) wakeBy(c.line.quietUntil());
  if (listenSocket_ && !stopping_ && !accepting) wakeBy(acceptPausedUntil_);
  int timeout = wake ? millisecondsUntil(*wake, now) : -1;

  constexpr size_t kFirstConnection = 2;
  pollSet_.clear();
  // poll skips a negative descriptor
  pollSet_.push_back({accepting ? listenSocket_.get() : -1, POLLIN, 0});
  pollSet_.push_back({stopping_ ? -1 : wakeRead_.get(), POLLIN, 0});
  for (const auto& c : reading_) pollSet_.push_back({c.fd.get(), POLLIN, 0});
  if (::poll(pollSet_.data(), pollSet_.size(), timeout) < 0) {
    // More descriptors than the limit allows, or no memory: try again in a while, not at once.
    if (errno != EINTR) std::this_thread::sleep_for(50ms);
    return;
  }
  now = Clock::now();
  if (pollSet_[1].revents != 0) beginStop();

  // Read what is ready; then answer, in the order of the connections, what is complete.
  std::vector<std::pair<Connection, RequestLine::Progress>> finished;
  size_t kept = 0;
  for (size_t i = 0; i < reading_.size(); ++i) {
    auto& c = reading_[i];
    auto progress = RequestLine::Progress::kReading;
    if (pollSet_[i + kFirstConnection].revents != 0) progress = c.line.readReady(c.fd.get(), now);
    // Nothing for kIoTimeLimit is the receive time-out: the request is what came.
    if (progress == RequestLine::Progress::kReading && c.line.quietSince(now)) {
      progress = RequestLine::Progress::kComplete;
    }
    if (progress == RequestLine::Progress::kReading) {
      if (kept != i) reading_[kept] = std::move(c);
      ++kept;
    } else {
      finished.emplace_back(std::move(c), progress);
    }
  }
  reading_.erase(reading_.begin() + static_cast<ptrdiff_t>(kept), reading_.end());
  for (auto& [connection, progress] : finished) finish(std::move(connection), progress);
  if (!finished.empty()) takeWaitingTurns();

  // A few at a time: under a flood of other users' connections, the console user's waits in the
  // backlog behind theirs, and each pass costs a poll over every connection in reading.
  if (accepting && (pollSet_[0].revents & POLLIN)) {
    for (int i = 0; i < kAcceptsPerPass && accept(); ++i) {
    }
  }
}

bool ClientChannel::accept() {
  int fd = ::accept4(listenSocket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    acceptPause_ = 0ms;
    admit(os::UniqueFd(fd));
    return true;
  }
  if (errno == EINTR || errno == ECONNABORTED) return true;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
  // Out of descriptors or memory, most likely: the connection stays queued and poll would report
  // it again at once, so accepting pauses, longer each time it fails again.
  acceptPause_ = std::clamp<std::chrono::milliseconds>(acceptPause_ * 2, 50ms, 1s);
  acceptPausedUntil_ = Clock::now() + acceptPause_;
  return false;
}

void ClientChannel::admit(os::UniqueFd fd) {
  auto accepted = Clock::now();
  auto peer = os::peerUid(fd.get());
  if (!peer) return;  // closed without a reply

  if (!ownTeam_.empty()) {
    PeerCheckResult check = peerCheck_(fd.get(), ownTeam_);
    if (!check.pass) {
      if (refusalsLogged_ < kLoggedRefusals) {
        ++refusalsLogged_;
        logPlain(formatMessage("tavik-usb-helper: refused a client of uid %u: %s\n",
                               {toLogArg(*peer), toLogArg(check.reason)}));
      }
      sendReply(std::move(fd), errorReply("unsigned-client: " + check.reason), 0);
      return;
    }
  }

  if (readingOf(*peer) < kMaxReadingPerUser) {
    startReading(Connection{std::move(fd), *peer, RequestLine(accepted)});
  } else if (held() < kMaxHeldConnections || makeRoomFor(*peer)) {
    waiting_.push_back(Waiting{std::move(fd), *peer});
  }  // else closed without a reply
}

void ClientChannel::startReading(Connection connection) {
  // Most clients have sent their line by the time they are accepted: answered at once, they
  // need no place in the channel.
  auto progress = connection.line.readReady(connection.fd.get(), Clock::now());
  if (progress != RequestLine::Progress::kReading) {
    finish(std::move(connection), progress);
  } else if (held() < kMaxHeldConnections || makeRoomFor(connection.peerUid)) {
    reading_.push_back(std::move(connection));
  }  // else closed without a reply
}

void ClientChannel::takeWaitingTurns() {
  if (waiting_.empty()) return;
  auto reading = readingByUser();
  // Each turn may end at once (its line was there) and leave room for the next of the same user.
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    size_t& of = reading[it->peerUid];
    if (of >= kMaxReadingPerUser) {
      ++it;
      continue;
    }
    // Its place is free for it as it goes into reading: starting it never pushes another out
    // (nor touches waiting_ under the loop).
    Waiting next = std::move(*it);
    it = waiting_.erase(it);
    size_t before = reading_.size();
    startReading(Connection{std::move(next.fd), next.peerUid, RequestLine(Clock::now())});
    of += reading_.size() - before;
  }
}

bool ClientChannel::makeRoomFor(uint32_t peerUid) {
  std::unordered_map<uint32_t, size_t> held = readingByUser();
  for (const auto& w : waiting_) ++held[w.peerUid];
  size_t most = held[peerUid];
  std::optional<uint32_t> heaviest;
  for (const auto& [uid, n] : held) {
    if (n > most) {
      most = n;
      heaviest = uid;
    }
  }
  if (!heaviest) return false;

  // Its last connection to wait loses its place; with none waiting, its oldest in reading, which
  // is the nearest to its deadline.
  for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
    if (it->peerUid == *heaviest) {
      waiting_.erase(std::next(it).base());
      return true;
    }
  }
  auto oldest = std::find_if(reading_.begin(), reading_.end(),
                             [&](const auto& c) { return c.peerUid == *heaviest; });
  reading_.erase(oldest);  // there is one: the user holds more than none
  return true;
}

void ClientChannel::finish(Connection connection, RequestLine::Progress progress) {
  if (progress == RequestLine::Progress::kTimedOut) return;  // closed without a reply

  Reply reply;
  auto parsed = parseJson(connection.line.text());
  if (parsed && parsed->is_object()) {
    int32_t peerPid = os::peerProcessId(connection.fd.get());
    serviceQueue_.sync([&] { reply = handler_(*parsed, connection.peerUid, peerPid); });
  } else {
    reply = errorReply("bad json");
  }
  sendReply(std::move(connection.fd), std::move(reply), connection.line.unread());
}

// The reply, then its line feed only if the whole reply went out. Both go in one buffer: the line
// feed is its last byte, so it is written only after every byte of the reply was. The text is
// made here, on the channel's thread, where the request's depth was checked for.
void ClientChannel::sendReply(os::UniqueFd fd, Reply reply, size_t unread) {
  os::UniqueFd attached = reply.takeDescriptor();
  std::string text = std::move(reply).text();
  text += '\n';
  auto writer = othersWaiting() ? ReplySender::Writer::kSender : ReplySender::Writer::kCaller;
  sender_.send(std::move(fd), std::move(text), unread, writer, std::move(attached));
}

bool ClientChannel::othersWaiting() const {
  if (!listenSocket_ || stopping_) return false;
  pollfd pending{listenSocket_.get(), POLLIN, 0};
  return ::poll(&pending, 1, 0) == 1;
}

std::unordered_map<uint32_t, size_t> ClientChannel::readingByUser() const {
  std::unordered_map<uint32_t, size_t> reading;
  for (const auto& c : reading_) ++reading[c.peerUid];
  return reading;
}

size_t ClientChannel::readingOf(uint32_t peerUid) const {
  return static_cast<size_t>(std::count_if(reading_.begin(), reading_.end(),
                                           [&](const auto& c) { return c.peerUid == peerUid; }));
}

}  // namespace tavik
