/*
 * Carries test frames at both ends of a session: as a byte stream on a Unix socket, where a 4-byte
 * big-endian length precedes each frame, and as raw Ethernet on packet sockets tied to one
 * interface. The stream side has to find the frame boundaries itself, while a packet socket yields
 * one frame per call. FrameEngine and BridgeSide turn a text into a frame and back; PacketPeer
 * takes and returns whole frames. Waiting is bounded by a steady-clock deadline, and at its end
 * the receivers of texts return what they have so far.
 */
#include "harness/session_peers.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "harness/namespaces.h"
#include "os/descriptor_passing.h"

namespace tavik::testing {

// Layout: 6 bytes of destination, 6 of source, 2 of EtherType, then the text and zeros up to 60.
// "hello" takes bytes 14 to 18 and 41 zeros follow.
std::string testFrameOf(const std::string& text) {
  std::string f(6, '\xff');
  // The explicit length keeps the zero bytes, at which a plain literal would end. The first byte,
  // 0x02, marks a locally administered unicast address.
  f += std::string("\x02\x00\x00\x00\x00\x09", 6);
  f += static_cast<char>(kTestEtherType >> 8);
  f += static_cast<char>(kTestEtherType & 0xff);
  f += text;
  // Also cuts: a text longer than 46 bytes loses its end.
  f.resize(60, '\0');
  return f;
}

// A listening socket at the path, as the socket unit makes it.
int activationSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::unlink(path.c_str());
  // The file at the path is removed first, since bind fails on an existing one. The mode is set by
  // chmod because the umask would trim what bind creates.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor; the socket file stays at the path after it is closed.
  return fd;
}

// The child connects because a Unix socket's peer credentials are fixed at connect: the daemon
// goes on seeing the console user even after the descriptor has moved to this process. The parent
// closes its copy of the child's end, so a child that exits without sending shows as end of file
// instead of a hang, and fd_ stays -1.
FrameEngine::FrameEngine(const std::string& socketPath) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: after setuid the child no longer has the privilege to change it.
    if (::setgid(kConsoleUid) != 0 || ::setuid(kConsoleUid) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    // On a stream socket a descriptor needs at least one byte of ordinary data to travel with.
    const char byte = 'e';
    ::_exit(os::sendWithDescriptor(pair[1], &byte, 1, fd, 0) == 1 ? 0 : 3);
  }
  ::close(pair[1]);
  char byte;
  iovec part{&byte, 1};
  // The kernel writes a cmsghdr at the start of this buffer, so a plain char array needs the
  // alignment of that type.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) == 1 && CMSG_FIRSTHDR(&message)) {
    std::memcpy(&fd_, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof fd_);
  }
  ::close(pair[0]);
  ::waitpid(child, nullptr, 0);
}
FrameEngine::~FrameEngine() {
  if (fd_ >= 0) ::close(fd_);
}

// Data that is still queued comes before the end of the stream, so it is read and dropped until
// read returns 0 or an error. Polling in slices of 100 ms lets the loop look at the deadline
// again.
bool FrameEngine::ends(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(fd_, buffer, sizeof buffer) <= 0) return true;
  }
  return false;
}

bool FrameEngine::send(const std::string& text) {
  std::string frame = testFrameOf(text);
  // A 60-byte frame gets the prefix 00 00 00 3c, and 64 bytes go out in a single write; a partial
  // write counts as failure.
  uint32_t length = htonl(static_cast<uint32_t>(frame.size()));
  std::string bytes(reinterpret_cast<const char*>(&length), 4);
  bytes += frame;
  return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Frames of other EtherTypes are read in full, to stay on the frame boundary, but do not count
// towards `count`. The result is shorter than `count` at the deadline or when the stream ends.
std::vector<std::string> FrameEngine::receive(size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::string> texts;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (texts.size() < count && std::chrono::steady_clock::now() < end) {
    uint32_t length = 0;
    if (!readExactly(reinterpret_cast<char*>(&length), 4, end)) break;
    length = ntohl(length);
    // A length out of range means the position in the stream is lost. Nothing marks the next
    // frame, so reading stops here.
    if (length == 0 || length > 65536) {
      texts.push_back("bad length");
      break;
    }
    std::string frame(length, '\0');
    if (!readExactly(frame.data(), length, end)) break;
    if (frame.size() > 14 && static_cast<uint8_t>(frame[12]) == (kTestEtherType >> 8) &&
        static_cast<uint8_t>(frame[13]) == (kTestEtherType & 0xff)) {
      // c_str() ends at the first zero byte, which strips the padding.
      texts.push_back(frame.substr(14).c_str());
    }
  }
  return texts;
}

// One read on a stream may return only part of what was asked for, so this loops until n bytes are
// there. The deadline is absolute: the prefix and the body of a frame share it instead of each
// getting a full timeout.
bool FrameEngine::readExactly(char* to, size_t n, std::chrono::steady_clock::time_point end) {
  while (n > 0) {
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so less than 1 ms left counts as time out.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t got = ::read(fd_, to, n);
    if (got <= 0) return false;
    to += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

BridgeSide::BridgeSide(const std::string& bridge)
    : fd_(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kTestEtherType))) {
  index_ = static_cast<int>(::if_nametoindex(bridge.c_str()));
  // The socket's protocol filters by EtherType; bind then narrows it to one interface. The kernel
  // expects the protocol in network byte order in both places.
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(kTestEtherType);
  address.sll_ifindex = index_;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Room for the burst of frames that waited during a restart: what this socket drops for
  // want of room is not the daemon's loss.
  int room = 16 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
}
BridgeSide::~BridgeSide() {
  ::close(fd_);
}

bool BridgeSide::send(const std::string& text) {
  std::string frame = testFrameOf(text);
  // With SOCK_RAW the frame already holds its Ethernet header; what matters here is the index,
  // which picks the interface to send from.
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = index_;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xff, 6);
  return ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(frame.size());
}
std::vector<std::string> BridgeSide::receive(size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::string> texts;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buffer[2048];
  while (texts.size() < count && std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // Skips the 14-byte header, then drops the zero padding through c_str(): a 60-byte frame made
    // from "hi" gives back "hi".
    if (n > 14) texts.push_back(std::string(buffer + 14, static_cast<size_t>(n) - 14).c_str());
  }
  return texts;
}

PacketPeer::PacketPeer(const std::string& interface)
    : fd_(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kTestEtherType))) {
  index_ = static_cast<int>(::if_nametoindex(interface.c_str()));
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(kTestEtherType);
  address.sll_ifindex = index_;
  // if_nametoindex returns 0 for an unknown name, hence the test for a positive index before bind.
  // ok() reports the result.
  ok_ = fd_ >= 0 && index_ > 0 &&
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

PacketPeer::~PacketPeer() {
  if (fd_ >= 0) ::close(fd_);
}

// Sends the bytes as given, header included, so the caller builds the frame, for instance with
// testFrameOf.
bool PacketPeer::send(const std::string& frame) {
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = index_;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xff, 6);
  return ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(frame.size());
}

size_t PacketPeer::sendBatch(const std::vector<std::string>& frames) {
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = index_;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xff, 6);
  // Both vectors get their full size up front, because the messages hold pointers into `parts`
  // that growth would invalidate. All messages share the one address.
  std::vector<iovec> parts(frames.size());
  std::vector<mmsghdr> messages(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    // iovec has no const form; sending only reads the bytes.
    parts[i] = {const_cast<char*>(frames[i].data()), frames[i].size()};
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &to;
    messages[i].msg_hdr.msg_namelen = sizeof to;
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  // The kernel may take fewer messages than offered, so the result can be below frames.size(). An
  // error before the first one gives -1, reported as 0.
  int n = ::sendmmsg(fd_, messages.data(), static_cast<unsigned>(messages.size()), 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

std::optional<std::string> PacketPeer::receive(const std::string& text,
                                               std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // The search covers the whole frame, header included. Frames without the text are dropped, so
    // a later call cannot find them.
    if (n > 0 && std::string(buf, static_cast<size_t>(n)).find(text) != std::string::npos) {
      return std::string(buf, static_cast<size_t>(n));
    }
  }
  return std::nullopt;
}

}  // namespace tavik::testing
