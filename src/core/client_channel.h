#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/json.h"
#include "core/peer_check.h"
#include "core/reply_writer.h"
#include "os/serial_queue.h"

namespace tavik {

// The requests a connection may carry: one line of at most this many bytes.
inline constexpr size_t kMaxRequestBytes = 65536;
inline constexpr std::chrono::seconds kRequestDeadline{2};

enum class ReadOutcome { kLine, kTimedOut };

struct RequestText {
  ReadOutcome outcome = ReadOutcome::kLine;
  std::string text;  // without its line feed
};

// Reads the request line: stops at the line feed (which is consumed, nothing after it is), at
// kMaxRequestBytes, at end of stream, on a read error or the socket's receive time-out, and
// reports kTimedOut when the deadline passed before the line was complete. Behaves as reading one
// byte per call would, but takes whole runs of bytes that are already there.
RequestText readRequestLine(int fd, std::chrono::steady_clock::time_point deadline);

// Writes every byte, or returns false at the first write that returns 0 or less, after perror
// "tavik-usb-helper: write" when it returned an error. An interrupted write is not retried.
bool writeAll(int fd, const char* data, size_t size);

// The acceptor: serves connections one after another, each with one request and one reply.
class ClientChannel {
 public:
  using Handler = std::function<Reply(const Json& request, uint32_t peerUid)>;
  using PeerCheck = std::function<PeerCheckResult(int connection, const std::string& ownTeam)>;

  // The handler runs on the service queue, synchronously. The peer check runs only with an own
  // team identifier.
  ClientChannel(int listenFd, std::string ownTeam, PeerCheck peerCheck,
                os::SerialQueue serviceQueue, Handler handler);

  [[noreturn]] void run();
  // Accepts and serves one connection; false when accept failed.
  bool serveOne();
  // Serves a connection already accepted; closes it.
  void serve(int connection);

 private:
  int listenFd_;
  std::string ownTeam_;
  PeerCheck peerCheck_;
  os::SerialQueue serviceQueue_;
  Handler handler_;
  uint32_t refusals_ = 0;  // touched only by the acceptor thread
};

}  // namespace tavik
