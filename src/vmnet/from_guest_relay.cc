#include "vmnet/from_guest_relay.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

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
// a read error or once the session is closing. The read itself waits (up to the socket's receive
// timeout); a non-blocking descriptor waits in a poll instead.
size_t readMore(TavikVmnetSession& s, uint8_t* to, size_t room) {
  for (;;) {
    if (s.closing) return 0;
    int fd = s.clientFd.load();
    ssize_t r = ::read(fd, to, room);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    pollfd entry{fd, POLLIN, 0};
    ::poll(&entry, 1, 1000);
  }
}

// Hands the frames to vmnet; false when the relay is to end (no interface, or closing).
bool writeFrames(VmnetSessions& sessions, TavikVmnetSession& s, uint8_t* base,
                 const FrameSpan* spans, size_t n) {
  platform::Interface* handle = s.iface.load();
  if (handle == nullptr || s.closing) return false;
  PacketSlots<kFramesPerWrite> packets;
  for (size_t i = 0; i < n; ++i) {
    uint8_t* frame = base + spans[i].offset;
    size_t length = spans[i].length;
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

}  // namespace

void fromGuestRelay(VmnetSessions& sessions, TavikVmnetSession& s) {
  // Room for two of the largest engine frames at least, so a frame never outgrows it.
  const size_t size = std::max(kEngineReadBytes, 2 * (kLengthBytes + s.maxPacket));
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
  size_t start = 0, end = 0;  // the bytes read and not yet relayed
  FrameSpan spans[kFramesPerWrite];
  for (;;) {
    FrameParse parse =
        parseEngineFrames(buffer.get() + start, end - start, s.maxPacket, spans, kFramesPerWrite);
    if (parse.frames > 0) {
      if (!writeFrames(sessions, s, buffer.get() + start, spans, parse.frames)) return;
      start += parse.consumed;
      continue;
    }
    if (parse.badLength) {
      logLine("vmnet %@: bad frame length %u from the engine", s.vmId, *parse.badLength);
      return;
    }
    // Only part of a frame is here: it moves to the front, and the next read goes after it.
    std::memmove(buffer.get(), buffer.get() + start, end - start);
    end -= start;
    start = 0;
    size_t got = readMore(s, buffer.get() + end, size - end);
    if (got == 0) return;
    end += got;
  }
}

}  // namespace tavik::vmnet
