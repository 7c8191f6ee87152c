#include "core/reply_sender.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "core/log.h"
#include "os/descriptor_passing.h"

namespace tavik {

using namespace std::chrono_literals;

namespace {

// For poll: rounded up, so that it never wakes before the time.
int millisecondsUntil(std::chrono::steady_clock::time_point time,
                      std::chrono::steady_clock::time_point now) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(time - now).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

// Takes bytes the client sent after its request out of the socket.
void dropUnread(int fd, size_t unread) {
  char chunk[16384];
  while (unread > 0) {
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, unread), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    unread -= static_cast<size_t>(n);
  }
}

// The reply's first bytes with the descriptor attached, as send() would write them.
ssize_t sendWithDescriptor(int fd, const std::string& text, size_t sent, int attached) {
  return os::sendWithDescriptor(fd, text.data() + sent, text.size() - sent, attached,
                                MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

ReplySender::ReplySender(size_t capacity, LimitedLogLine::Clock::duration countPeriod)
    : capacity_(capacity),
      writeFailedLine_("more replies could not be written (not logged one by one)", countPeriod) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_.reset(ends[0]);
    wakeWrite_.reset(ends[1]);
  }
  thread_ = std::thread([this] { run(); });
}

ReplySender::~ReplySender() {
  bool polling;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    polling = std::exchange(polling_, false);
  }
  wakeThread(polling);
  thread_.join();
}

void ReplySender::wakeThread(bool polling) {
  if (polling) {
    char byte = 'w';
    [[maybe_unused]] ssize_t n = ::write(wakeWrite_.get(), &byte, 1);
  }
  work_.notify_one();
}

void ReplySender::send(os::UniqueFd connection, std::string text, size_t unread, Writer writer,
                       os::UniqueFd attached) {
  Outgoing reply{std::move(connection), std::move(text), unread, std::move(attached)};
  if (writer == Writer::kCaller && write(reply, Clock::now()) == Progress::kDone) return;
  handOver(std::move(reply));
}

void ReplySender::handOver(Outgoing reply) {
  bool polling;
  {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return held_ < capacity_; });
    ++held_;
    handedOver_.push_back(std::move(reply));
    polling = std::exchange(polling_, false);
  }
  wakeThread(polling);
}

void ReplySender::drain() {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [this] { return held_ == 0; });
}

void ReplySender::run() {
  std::vector<Outgoing> fresh;
  std::vector<pollfd> pollSet;
  size_t finished = 0;  // since held_ was last brought down
  for (;;) {
    std::optional<Clock::time_point> reportDue;
    {
      std::unique_lock lock(mutex_);
      held_ -= std::exchange(finished, 0);
      finished_.notify_all();
      // With nothing waiting for room, a new reply is all there is to wait for (and the count of
      // the lines left out, when one is due).
      while (handedOver_.empty() && writing_.empty() && !stopping_) {
        if (auto due = writeFailedLine_.report(Clock::now())) {
          work_.wait_until(lock, *due);
        } else {
          work_.wait(lock);
        }
      }
      if (handedOver_.empty() && writing_.empty()) return;  // stopping, with nothing left
      fresh.swap(handedOver_);
      reportDue = writeFailedLine_.report(Clock::now());
    }
    auto now = Clock::now();
    for (auto& reply : fresh) {
      if (write(reply, now) == Progress::kWaiting) {
        writing_.push_back(std::move(reply));
      } else {
        ++finished;
      }
    }
    fresh.clear();
    if (writing_.empty()) continue;

    // Wait for room in any socket, for the first time limit, or for a new reply.
    Clock::time_point wake = reportDue.value_or(Clock::time_point::max());
    for (const auto& reply : writing_) wake = std::min(wake, reply.giveUpAt);
    pollSet.clear();
    pollSet.push_back({wakeRead_.get(), POLLIN, 0});
    for (const auto& reply : writing_) pollSet.push_back({reply.fd.get(), POLLOUT, 0});
    int timeout = millisecondsUntil(wake, now);
    {
      std::lock_guard lock(mutex_);
      held_ -= std::exchange(finished, 0);
      finished_.notify_all();
      if (handedOver_.empty()) {
        polling_ = true;
      } else {
        timeout = 0;  // a new reply came meanwhile: only a look at the sockets before it
      }
    }
    int ready = ::poll(pollSet.data(), pollSet.size(), timeout);
    {
      std::lock_guard lock(mutex_);
      polling_ = false;
    }
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(50ms);  // try again in a while
    if (ready > 0 && pollSet[0].revents != 0) {
      char bytes[64];
      while (::read(wakeRead_.get(), bytes, sizeof bytes) > 0) {
      }
    }

    now = Clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < writing_.size(); ++i) {
      auto& reply = writing_[i];
      auto progress = Progress::kWaiting;
      if (ready > 0 && pollSet[i + 1].revents != 0) {
        progress = write(reply, now);
      } else if (now >= reply.giveUpAt) {
        close(reply, EAGAIN);  // the send time-out
        progress = Progress::kDone;
      }
      if (progress == Progress::kWaiting) {
        if (kept != i) writing_[kept] = std::move(reply);
        ++kept;
      } else {
        ++finished;
      }
    }
    writing_.erase(writing_.begin() + static_cast<ptrdiff_t>(kept), writing_.end());
  }
}

ReplySender::Progress ReplySender::write(Outgoing& reply, Clock::time_point now) {
  while (reply.sent < reply.text.size()) {
    ssize_t n =
        reply.attached
            ? sendWithDescriptor(reply.fd.get(), reply.text, reply.sent, reply.attached.get())
            : ::send(reply.fd.get(), reply.text.data() + reply.sent, reply.text.size() - reply.sent,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      reply.sent += static_cast<size_t>(n);
      reply.attached.reset();  // it went with these bytes; the client holds its own now
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      reply.giveUpAt = now + kIoTimeLimit;
      return Progress::kWaiting;
    }
    // An interrupted write is not retried; one that took nothing has nothing to report.
    close(reply, n < 0 ? errno : 0);
    return Progress::kDone;
  }
  close(reply, 0);
  return Progress::kDone;
}

void ReplySender::close(Outgoing& reply, int error) {
  if (error != 0) {
    bool admitted, polling = false;
    {
      std::lock_guard lock(mutex_);
      admitted = writeFailedLine_.admit(Clock::now());
      // The sender's thread writes the count: it may be waiting with none due, or polling until
      // a later time, when the failure was seen on the caller's thread.
      if (!admitted) polling = std::exchange(polling_, false);
    }
    if (admitted) {
      logPlain(std::string("tavik-usb-helper: write: ") + std::strerror(error) + "\n");
    } else {
      wakeThread(polling);
    }
  }
  dropUnread(reply.fd.get(), reply.unread);
  reply.attached.reset();
  reply.fd.reset();
  std::string().swap(reply.text);
}

}  // namespace tavik
