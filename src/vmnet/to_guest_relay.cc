#include "vmnet/to_guest_relay.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vmnet/engine_frame.h"
#include "vmnet/packet_slots.h"

namespace tavik::vmnet {
namespace {

// Counters have one writer each (this queue), so a plain load and store is enough.
void add(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The engine socket is blocking for the from-guest relay's reads; every write here must not
// wait.
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

ssize_t sendParts(int fd, iovec* parts, int count) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<size_t>(count);
  return ::sendmsg(fd, &message, kSendFlags);
}

bool retryLater(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

std::string writeFailed(int error) {
  return std::string("write failed: ") + std::strerror(error);
}

// A hard write error: the session ends, and the source stops firing until the teardown cancels
// it. A socket whose peer has gone reads as writable for ever, so a resumed source would call
// the handler again at once, fail again and queue teardown after teardown.
void failWrite(VmnetSessions& sessions, const std::shared_ptr<TavikVmnetSession>& session,
               std::string reason) {
  disarmWriteSource(*session);
  sessions.deferredTeardown(session, std::move(reason));
}

// Writes to the engine in one turn on the session queue, each of up to kReadsPerWrite reads. A
// flood keeps every read full; without a bound the read loop would hold the queue for good and
// the write-ready handler would never run.
constexpr int kWritesPerTurn = 2;
static_assert(2 * kReceiveSlots <= 1024, "one send carries every slot, each with its length");

bool hasBacklog(const TavikVmnetSession& s) {
  return (s.pending && !s.pending->empty()) || !s.outbox.empty();
}

// How many frames the reads before the next write may take: every slot while nothing waits, else
// no more than the outbox still has room for, so that no frame is read only to be dropped.
int readRoom(const TavikVmnetSession& s) {
  if (!hasBacklog(s)) return kReceiveSlots;
  return static_cast<int>(std::min<size_t>(kReceiveSlots, kOutboxLimit - s.outbox.size()));
}

}  // namespace

void scheduleRead(VmnetSessions& sessions, const std::shared_ptr<TavikVmnetSession>& session) {
  session->queue.async([&sessions, session] { vmnetReadLoop(sessions, session); });
}

void vmnetReadLoop(VmnetSessions& sessions, const std::shared_ptr<TavikVmnetSession>& session) {
  TavikVmnetSession& s = *session;
  PacketSlots<kReceiveSlots> slots;
  platform::PacketDescriptor* packets = slots.data();
  for (int write = 0; write < kWritesPerTurn; ++write) {
    // With the outbox full, frames stay in the interface, whose own queue drops what it cannot
    // hold at no cost to the daemon; the write-ready handler reads again once the backlog is gone.
    int room = readRoom(s);
    int filled = 0;    // frames read for this write
    bool more = true;  // every read came back full: more may be waiting
    // Reads follow one another while they come back full, so that one write carries the frames
    // of several: the engine is woken once for all of them.
    while (filled < room) {
      platform::Interface* handle = s.iface.load();
      if (s.closing || handle == nullptr) {
        more = false;
        break;
      }
      int want = std::min(kPacketsPerRead, room - filled);
      for (int i = filled; i < filled + want; ++i) {
        platform::PacketDescriptor& packet = slots.fresh(static_cast<size_t>(i));
        // Each slot keeps room in front of its frame for the frame's length.
        packet.buffer = s.rxBuffer.data() + static_cast<size_t>(i) * (kLengthBytes + s.maxPacket) +
                        kLengthBytes;
        packet.bufferLength = s.maxPacket;
        packet.size = s.maxPacket;
      }
      int count = want;
      if (sessions.vmnet().read(handle, packets + filled, &count) != platform::kSuccess ||
          count < 1) {
        more = false;
        break;
      }
      filled += count;
      if (count != want) {
        more = false;
        break;
      }
    }
    if (filled > 0) toGuestSend(sessions, session, packets, filled, /*lengthRoom=*/true);
    if (!more || room == 0) return;
  }
  // More may be waiting: the queue's other work, the write side first of all, comes before it.
  scheduleRead(sessions, session);
}

void toGuestEnqueue(VmnetSessions& sessions, const std::shared_ptr<TavikVmnetSession>& session,
                    const uint8_t* frame, size_t length) {
  platform::PacketDescriptor packet;
  packet.buffer = const_cast<uint8_t*>(frame);
  packet.size = packet.bufferLength = length;
  toGuestSend(sessions, session, &packet, 1);
}

void toGuestSend(VmnetSessions& sessions, const std::shared_ptr<TavikVmnetSession>& session,
                 const platform::PacketDescriptor* packets, int count, bool lengthRoom) {
  TavikVmnetSession& s = *session;
  count = std::clamp(count, 0, kReceiveSlots);
  if (count == 0) return;
  if (s.closing || !s.connected) {
    add(s.toGuestDropped, static_cast<uint64_t>(count));
    return;
  }
  int next = 0;  // the first frame not yet written nor kept
  if (!hasBacklog(s)) {
    // Every frame with its length in front, in one call, straight from the receive buffer: where
    // the buffer has room in front of each frame the length goes there, and frame and length make
    // one part.
    uint8_t headers[kReceiveSlots][kLengthBytes];
    iovec parts[2 * kReceiveSlots];
    int used = 0;
    for (int i = 0; i < count; ++i) {
      uint8_t* frame = packets[i].buffer;
      if (lengthRoom) {
        encodeLength(static_cast<uint32_t>(packets[i].size), frame - kLengthBytes);
        parts[used++] = {frame - kLengthBytes, kLengthBytes + packets[i].size};
      } else {
        encodeLength(static_cast<uint32_t>(packets[i].size), headers[i]);
        parts[used++] = {headers[i], kLengthBytes};
        parts[used++] = {frame, packets[i].size};
      }
    }
    ssize_t n = sendParts(s.clientFd.load(), parts, used);
    if (n < 0 && !retryLater(errno)) {
      sessions.deferredTeardown(session, writeFailed(errno));  // none of them is counted
      return;
    }
    size_t written = n > 0 ? static_cast<size_t>(n) : 0;
    for (; next < count && written >= kLengthBytes + packets[next].size; ++next)
      written -= kLengthBytes + packets[next].size;
    add(s.toGuest, static_cast<uint64_t>(next));
    if (next == count) return;
    // The frame the socket took only part of (or none of) keeps its rest in `pending`; its
    // writing has begun, so it counts.
    std::vector<uint8_t> rest = framedCopy(packets[next].buffer, packets[next].size);
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(written));
    s.pending = std::move(rest);
    add(s.toGuest, 1);
    ++next;
    armWriteSource(s);
  }
  // Behind a backlog the frames wait as framed copies, counted once their writing begins.
  for (; next < count; ++next) {
    if (s.outbox.size() < kOutboxLimit) {
      s.outbox.push_back(framedCopy(packets[next].buffer, packets[next].size));
    } else {
      add(s.toGuestDropped, 1);
    }
  }
}

void writeReady(VmnetSessions& sessions, const std::shared_ptr<TavikVmnetSession>& session) {
  TavikVmnetSession& s = *session;
  if (!pendingFlush(sessions, session)) return;
  for (;;) {
    if (s.outbox.empty()) {
      disarmWriteSource(s);
      // Reading may have stopped at a full outbox; frames still waiting in the interface come now.
      scheduleRead(sessions, session);
      return;
    }
    // The oldest frames, up to a batch of them, in one call.
    iovec parts[kPacketsPerRead];
    int count = static_cast<int>(std::min<size_t>(kPacketsPerRead, s.outbox.size()));
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
      auto& frame = s.outbox[static_cast<size_t>(i)];
      parts[i] = {frame.data(), frame.size()};
      total += frame.size();
    }
    ssize_t n = sendParts(s.clientFd.load(), parts, count);
    if (n < 0 && !retryLater(errno)) {
      failWrite(sessions, session, writeFailed(errno));
      return;
    }
    size_t written = n > 0 ? static_cast<size_t>(n) : 0;
    while (!s.outbox.empty() && written >= s.outbox.front().size()) {
      written -= s.outbox.front().size();
      s.outbox.pop_front();
      add(s.toGuest, 1);
    }
    if (n == static_cast<ssize_t>(total)) continue;
    // The socket is full: the frame it cut (or did not take at all) keeps its rest in `pending`;
    // its writing has begun, so it counts. The source stays resumed.
    std::vector<uint8_t> next = std::move(s.outbox.front());
    s.outbox.pop_front();
    next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(written));
    s.pending = std::move(next);
    add(s.toGuest, 1);
    return;
  }
}

bool pendingFlush(VmnetSessions& sessions, const std::shared_ptr<TavikVmnetSession>& session) {
  TavikVmnetSession& s = *session;
  // Written from the front through an offset, so a long rest is not shifted on every write.
  size_t offset = 0;
  bool empty = true;
  while (s.pending && offset < s.pending->size()) {
    ssize_t n = ::send(s.clientFd.load(), s.pending->data() + offset, s.pending->size() - offset,
                       kSendFlags);
    if (n > 0) {
      offset += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    empty = false;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    failWrite(sessions, session, n == 0 ? "socket closed while writing" : writeFailed(errno));
    break;
  }
  if (s.pending) {
    if (empty) {
      s.pending.reset();
    } else {
      s.pending->erase(s.pending->begin(),
                       s.pending->begin() + static_cast<std::ptrdiff_t>(offset));
    }
  }
  return empty;
}

void armWriteSource(TavikVmnetSession& s) {
  if (!s.writeArmed && s.writeSource) {
    s.writeArmed = true;
    s.writeSource->resume();
  }
}

void disarmWriteSource(TavikVmnetSession& s) {
  if (s.writeArmed && s.writeSource) {
    s.writeArmed = false;
    s.writeSource->suspend();
  }
}

void clearWriteSide(TavikVmnetSession& s) {
  if (s.writeSource) {
    if (!s.writeArmed) s.writeSource->resume();
    s.writeSource->cancel();
    s.writeSource.reset();
    s.writeArmed = false;
  }
  s.outbox.clear();
  s.pending.reset();
}

}  // namespace tavik::vmnet
