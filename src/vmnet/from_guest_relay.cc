#include "vmnet/from_guest_relay.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/log.h"
#include "vmnet/engine_frame.h"
#include "vmnet/packet_slots.h"

namespace tavik::vmnet {
namespace {

// Frames handed to vmnet in one write at most: what one vmnet read or write takes.
constexpr size_t kFramesPerWrite = kPacketsPerRead;

// Each counter has this one writer, so a plain load and store is enough.
void add(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Reads more of the engine connection into [to, to + room): the bytes read, or 0 at its end, on
// a read error, once the session is closing or, `between` frames, once it is carrying. The read
// itself waits (up to the socket's receive timeout); a non-blocking descriptor waits in a poll
// instead.
size_t readMore(TavikVmnetSession& s, uint8_t* to, size_t room, bool between) {
  for (;;) {
    if (s.closing || (between && s.carrying)) return 0;
    int fd = s.clientFd.load();
    ssize_t r = ::read(fd, to, room);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    if (between && s.carrying) return 0;
    pollfd entry{fd, POLLIN, 0};
    ::poll(&entry, 1, 1000);
  }
}

// The MAC the session was started with, as bytes, to compare frames' sources with; none when
// the text is not a MAC.
std::optional<std::array<uint8_t, 6>> macBytes(const std::string& text) {
  std::array<uint8_t, 6> mac{};
  if (text.size() != 17) return std::nullopt;
  for (size_t i = 0; i < 6; ++i) {
    char* end = nullptr;
    std::string part = text.substr(i * 3, 2);
    mac[i] = static_cast<uint8_t>(std::strtoul(part.c_str(), &end, 16));
    if (end != part.c_str() + 2) return std::nullopt;
  }
  return mac;
}

// What the relay knows of the guest's source MAC: the session's, and whether a frame from
// another has been told of (once per session: the engine's MAC is set once, at its start).
struct SourceCheck {
  std::optional<std::array<uint8_t, 6>> mac;
  bool told = false;
  void look(const TavikVmnetSession& s, const uint8_t* frame, size_t length) {
    if (told || !mac || length < 12 || std::memcmp(frame + 6, mac->data(), 6) == 0) return;
    told = true;
    char seen[18];
    std::snprintf(seen, sizeof seen, "%02x:%02x:%02x:%02x:%02x:%02x", frame[6], frame[7], frame[8],
                  frame[9], frame[10], frame[11]);
    logLine(
        "vmnet %@: the guest sends with MAC %@, but the session was started with %@; give the "
        "engine the MAC that \"vmnet.start\" names",
        s.vmId, std::string(seen), s.mac);
  }
};

// Hands the frames to vmnet; false when the relay is to end (no interface, or closing).
bool writeFrames(VmnetSessions& sessions, TavikVmnetSession& s, SourceCheck& source, uint8_t* base,
                 const FrameSpan* spans, size_t n) {
  platform::Interface* handle = s.iface.load();
  if (handle == nullptr || s.closing) return false;
  PacketSlots<kFramesPerWrite> packets;
  for (size_t i = 0; i < n; ++i) {
    uint8_t* frame = base + spans[i].offset;
    size_t length = spans[i].length;
    source.look(s, frame, length);
    if (s.interfaceName && length >= 42 && frame[12] == 0x08 && frame[13] == 0x06) {
      // Looked up for every ARP frame: the host interface's address may change.
      if (auto host = sessions.hosts().linkAddress(*s.interfaceName)) {
        if (hostArpRewrite(frame, length, *host)) add(s.hostArpBroadcast, 1);
      }
    }
    platform::PacketDescriptor& packet = packets.fresh(i);
    packet.size = length;
    packet.buffer = frame;
    packet.bufferLength = length;
  }
  // Each frame is tried once: what vmnet did not take is dropped.
  int count = static_cast<int>(n);
  sessions.vmnet().write(handle, packets.data(), &count);
  size_t taken = std::min(static_cast<size_t>(std::max(count, 0)), n);
  add(s.fromGuest, taken);
  add(s.fromGuestDropped, n - taken);
  return true;
}

// The bytes still to read to end the frame begun in [data, data + have): 0 when none is begun.
size_t carriedRoom(const uint8_t* data, size_t have) {
  if (have == 0) return 0;
  if (have < kLengthBytes) return kLengthBytes - have;
  return kLengthBytes + decodeLength(data) - have;
}

}  // namespace

void fromGuestRelay(VmnetSessions& sessions, TavikVmnetSession& s) {
  // Room for two of the largest engine frames at least, so a frame never outgrows it. In pages
  // of its own, given back when the relay ends: from the heap it would stay in this thread's
  // arena after the thread has gone.
  const size_t size = std::max(kEngineReadBytes, 2 * (kLengthBytes + s.maxPacket));
  ReceiveBuffer buffer(size);
  size_t start = 0, end = 0;  // the bytes read and not yet relayed
  FrameSpan spans[kFramesPerWrite];
  SourceCheck source{macBytes(s.mac)};
  for (;;) {
    FrameParse parse =
        parseEngineFrames(buffer.data() + start, end - start, s.maxPacket, spans, kFramesPerWrite);
    if (parse.frames > 0) {
      if (!writeFrames(sessions, s, source, buffer.data() + start, spans, parse.frames)) return;
      start += parse.consumed;
      continue;
    }
    if (parse.badLength) {
      logLine("vmnet %@: bad frame length %u from the engine", s.vmId, *parse.badLength);
      return;
    }
    // Only part of a frame is here: it moves to the front, and the next read goes after it.
    std::memmove(buffer.data(), buffer.data() + start, end - start);
    end -= start;
    start = 0;
    // A session kept for the next run leaves the connection where a frame ends: nothing of the
    // next frame is read, so the next run reads the stream from a length field.
    size_t room = s.carrying ? carriedRoom(buffer.data(), end) : size - end;
    if (room == 0) return;
    size_t got = readMore(s, buffer.data() + end, room, end == 0);
    if (got == 0) return;
    end += got;
  }
}

}  // namespace tavik::vmnet
