#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/peer_check.h"
#include "core/reply_writer.h"
#include "os/serial_queue.h"
#include "os/unique_fd.h"

namespace tavik {

// The requests a connection may carry: one line of at most this many bytes, complete within the
// deadline after the accept.
inline constexpr size_t kMaxRequestBytes = 65536;
inline constexpr std::chrono::seconds kRequestDeadline{2};
// How long a read may wait for the next bytes, and a write for room, before it gives up.
inline constexpr std::chrono::seconds kIoTimeLimit{2};

// Connections whose request line is being read at once: in all, and of one peer user. A user
// over the limit cannot take the slots of the others.
inline constexpr size_t kMaxReadingConnections = 256;
inline constexpr size_t kMaxReadingPerUser = 32;

// The request line of one connection, read from a non-blocking descriptor as its bytes come.
//
// It ends at the line feed (dropped), at kMaxRequestBytes, at end of stream, on a read error,
// or when nothing came for kIoTimeLimit (the receive time-out): each of these gives the text read
// so far as the request. Bytes that came in the same read after the line feed are dropped: a
// connection carries one request. Bytes that came after the deadline without completing the line
// time the connection out instead, as they would had they been read one at a time.
class RequestLine {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Progress { kReading, kComplete, kTimedOut };

  explicit RequestLine(Clock::time_point accepted);

  // Takes what the descriptor has now, without waiting.
  Progress readReady(int fd, Clock::time_point now);
  // Nothing came for kIoTimeLimit: the request is what was read.
  bool quietSince(Clock::time_point now) const { return now >= quietUntil_; }
  Clock::time_point quietUntil() const { return quietUntil_; }
  const std::string& text() const { return text_; }
  // Takes the bytes of the last read out of the socket. The read that completes the line only
  // looks at them (MSG_PEEK): taking them frees the client's send buffer, which wakes the client
  // waiting for its reply; done after the reply was sent, that wake-up costs next to nothing.
  // Closing with them still unread would reset the connection instead of ending it.
  void dropUnread(int fd);

 private:
  Clock::time_point deadline_;
  Clock::time_point quietUntil_;
  std::string text_;
  size_t unread_ = 0;  // bytes of the last read still in the socket
};

// Writes every byte, waiting up to kIoTimeLimit for room each time the socket has none, or returns
// false at the first write that fails, after perror "tavik-usb-helper: write" (a wait that runs
// out is reported as the send time-out, EAGAIN). An interrupted write is not retried.
bool writeAll(int fd, const char* data, size_t size);

// The client channel: one thread reads the request lines of many connections at once, each with
// its own deadline, and hands complete requests one at a time to the service queue, in the order
// in which they were read; it writes each reply itself and closes the connection.
//
// A user with kMaxReadingPerUser connections in reading has any further connection closed at
// once, without a reply: what a client sees when its deadline passes, only sooner. Holding it
// would let one user pile up descriptors without end. With kMaxReadingConnections in reading, new
// connections wait in the listen backlog until a slot frees. A failing accept (out of descriptors,
// say) pauses accepting for a while, growing from 50 ms to 1 s, rather than spinning on a pending
// connection that cannot be taken.
class ClientChannel {
 public:
  using Handler = std::function<Reply(const Json& request, uint32_t peerUid)>;
  using PeerCheck = std::function<PeerCheckResult(int connection, const std::string& ownTeam)>;

  // The handler runs on the service queue, synchronously. The peer check runs only with an own
  // team identifier. A listenFd of -1 accepts nothing (connections come through serve()).
  ClientChannel(int listenFd, std::string ownTeam, PeerCheck peerCheck,
                os::SerialQueue serviceQueue, Handler handler);
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;

  [[noreturn]] void run();
  // Serves a connection accepted elsewhere (made non-blocking here), and every other connection
  // in reading, until none is left; closes it.
  void serve(int connection);

 private:
  struct Connection {
    os::UniqueFd fd;
    uint32_t peerUid;
    RequestLine line;
  };
  using Clock = RequestLine::Clock;

  // One pass: waits for readiness or the next time limit, reads, answers, accepts.
  void step();
  void accept();
  void admit(os::UniqueFd fd);
  // Answers a connection whose request line is complete, or closes one that timed out.
  void finish(Connection connection, RequestLine::Progress progress);
  size_t readingOf(uint32_t peerUid) const;

  int listenFd_;
  std::string ownTeam_;
  PeerCheck peerCheck_;
  os::SerialQueue serviceQueue_;
  Handler handler_;
  // Everything below is touched only by the channel's thread.
  uint32_t refusals_ = 0;
  std::vector<Connection> reading_;
  std::vector<pollfd> pollSet_;  // the listening socket, then each connection in reading_
  Clock::time_point acceptPausedUntil_{};
  std::chrono::milliseconds acceptPause_{0};
};

}  // namespace tavik
