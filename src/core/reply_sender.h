#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/limited_log.h"
#include "os/unique_fd.h"

namespace tavik {

// How long a read may wait for the next bytes, and a write for room, before it gives up.
inline constexpr std::chrono::seconds kIoTimeLimit{2};

// Replies the sender holds at once, written or waiting to be; a further one waits for room.
inline constexpr size_t kMaxSendingReplies = 32;

// Writes the client channel's replies, on the channel's thread when it has nothing else to do
// (sooner than another thread could be woken for it), else from a thread of its own while the
// channel goes on with the next request. A client that does not read its reply holds only its
// own connection, not the channel: what the socket does not take at once goes out from that
// thread as room comes.
//
// A write gives up when no room came for kIoTimeLimit (the send time-out): the reply is then cut
// short, as it is when the client has gone. Either way the connection is closed afterwards, and
// a failed write is logged as "tavik-usb-helper: write: <reason>", limited (LimitedLogLine).
// Thread-safe.
class ReplySender {
 public:
  // Who writes a reply first: the caller, or the sender's thread while the caller goes on.
  enum class Writer { kCaller, kSender };

  // `countPeriod`: that of the count line of the write failures left out.
  explicit ReplySender(size_t capacity = kMaxSendingReplies,
                       LimitedLogLine::Clock::duration countPeriod = LimitedLogLine::kReportPeriod);
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  // Sends what it holds, each within its time limits, then ends its thread.
  ~ReplySender();

  // Writes the text to the connection, then takes the `unread` bytes that the client sent after
  // its request out of the socket (closing with bytes unread would reset the connection rather
  // than end it), and closes it. Waits while the sender's thread holds `capacity` replies and
  // this one is to go there. A descriptor given with it goes with the reply's first bytes (as
  // SCM_RIGHTS on the same message) and is closed here once sent or given up.
  void send(os::UniqueFd connection, std::string text, size_t unread, Writer writer,
            os::UniqueFd attached = {});
  // Returns once every reply handed over so far has been written or given up, and closed.
  void drain();

 private:
  using Clock = std::chrono::steady_clock;
  struct Outgoing {
    os::UniqueFd fd;
    std::string text;
    size_t unread;
    os::UniqueFd attached;  // until the first bytes are out
    size_t sent = 0;
    Clock::time_point giveUpAt{};  // while it waits for room
  };
  enum class Progress { kWaiting, kDone };

  void run();
  void handOver(Outgoing reply);
  // Writes what the socket takes now; done once every byte is out or the write failed, and the
  // connection closed.
  Progress write(Outgoing& reply, Clock::time_point now);
  void close(Outgoing& reply, int error);
  // Wakes the sender's thread, through the pipe when it was polling (polling_ just cleared).
  void wakeThread(bool polling);

  const size_t capacity_;
  os::UniqueFd wakeRead_, wakeWrite_;  // send() and the destructor wake a polling thread here
  std::mutex mutex_;
  std::condition_variable work_;      // a reply was handed over, or the sender is to stop
  std::condition_variable finished_;  // a reply handed over was finished
  // Under mutex_:
  std::vector<Outgoing> handedOver_;
  size_t held_ = 0;       // handed over and not yet finished
  bool polling_ = false;  // the thread waits in poll and must be woken for a new reply
  bool stopping_ = false;
  LimitedLogLine writeFailedLine_;
  // Only the sender's thread:
  std::vector<Outgoing> writing_;
  std::thread thread_;  // last: it starts with everything above in place
};

}  // namespace tavik
