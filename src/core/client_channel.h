#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/limited_log.h"
#include "core/peer_check.h"
#include "core/reply_sender.h"
#include "core/reply_writer.h"
#include "os/serial_queue.h"
#include "os/unique_fd.h"

namespace tavik {

// The requests a connection may carry: one line of at most this many bytes, complete within the
// deadline after the accept.
inline constexpr size_t kMaxRequestBytes = 65536;
inline constexpr std::chrono::seconds kRequestDeadline{2};

// Connections the channel holds at once, in reading or waiting for their turn: the bound on its
// descriptors. One user has at most kMaxReadingPerUser of them in reading; the rest of that
// user's wait, unread, in the order in which they came.
inline constexpr size_t kMaxHeldConnections = 256;
inline constexpr size_t kMaxReadingPerUser = 32;

// Refusals by the peer check that are logged in the life of the process; the rest are not.
inline constexpr uint32_t kLoggedRefusals = 8;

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
  // The bytes of the last read still in the socket: the read that completes the line only looks
  // at them (MSG_PEEK). They are taken out after the reply was sent (ReplySender): that frees the
  // client's send buffer, which wakes the client waiting for its reply, and then costs next to
  // nothing. Closing with them still unread would reset the connection instead of ending it.
  size_t unread() const { return unread_; }

 private:
  Clock::time_point deadline_;
  Clock::time_point quietUntil_;
  std::string text_;
  size_t unread_ = 0;  // bytes of the last read still in the socket
};

// The client channel: one thread reads the request lines of many connections at once, each with
// its own deadline, and hands complete requests one at a time to the service queue, in the order
// in which they were read. Its ReplySender writes each reply and closes the connection: on the
// channel's thread when no other connection waits to be accepted, else from its own thread while
// the channel goes on with that connection.
//
// Every connection is answered in its turn: one user's connections beyond kMaxReadingPerUser wait
// unread and are read, in order, as that user's earlier ones end; their deadline counts from then.
// A connection whose line is there when it is accepted is answered at once and needs no place.
// The channel holds at most kMaxHeldConnections. When it holds that many, a new connection of a
// user who holds fewer than some other user pushes out one of the connections of the user who
// holds the most (the last to wait, else the oldest in reading: closed without a reply, as its
// deadline would have). Any other new connection is closed without a reply. So other users,
// however many, can neither keep the console user's connections from being read at once nor make
// the channel hold more descriptors; the listen backlog holds what is not yet accepted. A failing
// accept (out of descriptors, say) pauses accepting for a while, growing from 50 ms to 1 s, rather
// than spinning on a pending connection that cannot be taken.
//
// A client can cause a log line once per connection: a refusal by the peer check is logged for the
// first kLoggedRefusals of the process only, later ones are silent; a reply that could not be
// written is limited with a count of those left out (ReplySender).
class ClientChannel {
 public:
  using Handler = std::function<Reply(const Json& request, uint32_t peerUid)>;
  // A handler that is also told the peer's process id (as it connected; 0 when unknown).
  using PeerHandler = std::function<Reply(const Json& request, uint32_t peerUid, int32_t peerPid)>;
  using PeerCheck = std::function<PeerCheckResult(int connection, const std::string& ownTeam)>;

  // The handler runs on the service queue, synchronously. The peer check runs only with an own
  // team identifier. Without a listening socket the channel accepts nothing (connections come
  // through serve()). `countPeriod` is that of the count line of the write failures left out.
  ClientChannel(os::UniqueFd listenSocket, std::string ownTeam, PeerCheck peerCheck,
                os::SerialQueue serviceQueue, Handler handler,
                LimitedLogLine::Clock::duration countPeriod = LimitedLogLine::kReportPeriod);
  ClientChannel(os::UniqueFd listenSocket, std::string ownTeam, PeerCheck peerCheck,
                os::SerialQueue serviceQueue, PeerHandler handler,
                LimitedLogLine::Clock::duration countPeriod = LimitedLogLine::kReportPeriod);
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;

  // Serves until stop(). Then it closes the listening socket and the connections that wait for
  // their turn, answers those in reading as their lines complete (or lets them time out), and
  // returns once the replies are out: within kRequestDeadline, and the time limits of replies
  // that clients are slow to read.
  void run();
  // Asks run() to stop; callable from any thread, before run() too.
  void stop();
  // Serves a connection accepted elsewhere (made non-blocking here), and every other connection
  // in hand, until none is left and every reply is out; closes it.
  void serve(int connection);

 private:
  struct Connection {
    os::UniqueFd fd;
    uint32_t peerUid;
    RequestLine line;
  };
  struct Waiting {
    os::UniqueFd fd;
    uint32_t peerUid;
  };
  using Clock = RequestLine::Clock;

  // One pass: waits for readiness or the next time limit, reads, answers, accepts.
  void step();
  // False when nothing more is to be accepted now.
  bool accept();
  void admit(os::UniqueFd fd);
  // Reads what a connection has already sent, then answers it or keeps it in reading.
  void startReading(Connection connection);
  // Answers a connection whose request line is complete, or closes one that timed out.
  void finish(Connection connection, RequestLine::Progress progress);
  // Moves waiting connections, in order, into reading while their users have room.
  void takeWaitingTurns();
  // With kMaxHeldConnections held: frees a place for a connection of the user, by the rule above.
  bool makeRoomFor(uint32_t peerUid);
  void beginStop();
  std::unordered_map<uint32_t, size_t> readingByUser() const;
  size_t readingOf(uint32_t peerUid) const;
  size_t held() const { return reading_.size() + waiting_.size(); }
  void sendReply(os::UniqueFd fd, Reply reply, size_t unread);
  // Whether a new connection waits to be accepted: a reply then goes out from the sender's
  // thread while the channel serves it.
  bool othersWaiting() const;

  os::UniqueFd listenSocket_;
  std::string ownTeam_;
  PeerCheck peerCheck_;
  os::SerialQueue serviceQueue_;
  PeerHandler handler_;
  os::UniqueFd wakeRead_, wakeWrite_;  // stop() writes a byte here
  // Everything below is touched only by the channel's thread.
  bool stopping_ = false;
  uint32_t refusalsLogged_ = 0;
  std::vector<Connection> reading_;
  std::deque<Waiting> waiting_;
  std::vector<pollfd> pollSet_;  // the listening socket, the stop pipe, each of reading_
  Clock::time_point acceptPausedUntil_{};
  std::chrono::milliseconds acceptPause_{0};
  ReplySender sender_;
};

}  // namespace tavik
