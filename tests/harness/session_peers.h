#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavik::testing {

// The two ends of a vmnet session's traffic, for the tests and benchmarks of restarts: the
// engine's connection to the session socket and a packet socket on the bridge. Test frames are
// 60-byte broadcasts of a local EtherType whose payload is a text.

inline constexpr uint16_t kTestEtherType = 0x88b5;  // local experimental

std::string testFrameOf(const std::string& text);

// A listening socket at the path, as a socket unit makes it (0666, backlog 8); -1 on failure.
int activationSocket(const std::string& path);

// The engine: a connection to the session socket made by the console user (in a child, which
// hands it over), read and written here frame by frame.
class FrameEngine {
 public:
  explicit FrameEngine(const std::string& socketPath);
  ~FrameEngine();
  FrameEngine(const FrameEngine&) = delete;
  FrameEngine& operator=(const FrameEngine&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string& text);
  // The texts of the test frames that come within the timeout, in order, read frame by frame:
  // a stream cut or joined in the middle of a frame shows as "bad length" or a lost text.
  std::vector<std::string> receive(size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the daemon's side of the connection ends within the timeout (what waits is skipped).
  bool ends(std::chrono::milliseconds timeout);

 private:
  bool readExactly(char* to, size_t n, std::chrono::steady_clock::time_point end);
  int fd_ = -1;
};

// A packet socket on a bridge: the network's side of its sessions.
class BridgeSide {
 public:
  explicit BridgeSide(const std::string& bridge);
  ~BridgeSide();
  BridgeSide(const BridgeSide&) = delete;
  BridgeSide& operator=(const BridgeSide&) = delete;

  bool send(const std::string& text);
  // The texts of the test frames that reach the bridge within the timeout, in order.
  std::vector<std::string> receive(size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  int fd_;
  int index_ = 0;
};

// A packet socket on an interface (a bridge, a NIC's peer) for test frames: sees those that reach
// it and sends frames out of it.
class PacketPeer {
 public:
  explicit PacketPeer(const std::string& interface);
  ~PacketPeer();
  PacketPeer(const PacketPeer&) = delete;
  PacketPeer& operator=(const PacketPeer&) = delete;
  bool ok() const { return ok_; }
  bool send(const std::string& frame);
  // Sends the frames with as few calls as it can; how many went out.
  size_t sendBatch(const std::vector<std::string>& frames);
  // The next frame carrying the text, or nothing within the timeout.
  std::optional<std::string> receive(const std::string& text,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  int fd_;
  int index_ = 0;
  bool ok_ = false;
};

}  // namespace tavik::testing
