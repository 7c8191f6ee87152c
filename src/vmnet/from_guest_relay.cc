#include "vmnet/from_guest_relay.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/log.h"
#include "vmnet/engine_frame.h"

namespace tavik::vmnet {

bool exactRead(TavikVmnetSession& s, uint8_t* destination, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (s.closing) return false;
    int fd = s.clientFd.load();
    ssize_t r = ::read(fd, destination + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd entry{fd, POLLIN, 0};
      ::poll(&entry, 1, 1000);
    } else {
      return false;
    }
  }
  return true;
}

void fromGuestRelay(VmnetSessions& sessions, TavikVmnetSession& s) {
  std::vector<uint8_t> frame(s.maxPacket);  // the one buffer for the relay's whole life
  uint8_t header[kLengthBytes];
  for (;;) {
    if (!exactRead(s, header, kLengthBytes)) return;
    uint32_t length = decodeLength(header);
    if (length == 0 || length > s.maxPacket) {
      logLine("vmnet %@: bad frame length %u from the engine", s.vmId, length);
      return;
    }
    if (!exactRead(s, frame.data(), length)) return;
    platform::Interface* handle = s.iface.load();
    if (handle == nullptr || s.closing) return;

    if (s.interfaceName && length >= 42 && frame[12] == 0x08 && frame[13] == 0x06) {
      // Looked up for every ARP frame: the host interface's address may change.
      if (auto host = sessions.hosts().linkAddress(*s.interfaceName)) {
        if (hostArpRewrite(frame.data(), length, *host)) {
          s.hostArpBroadcast.store(s.hostArpBroadcast.load(std::memory_order_relaxed) + 1);
        }
      }
    }

    platform::PacketDescriptor packet;
    packet.size = length;
    packet.buffer = frame.data();
    packet.bufferLength = length;
    int count = 1;
    platform::Status status = sessions.vmnet().write(handle, &packet, &count);
    // Each counter has this one writer, so a plain load and store is enough.
    auto& counter = status == platform::kSuccess && count == 1 ? s.fromGuest : s.fromGuestDropped;
    counter.store(counter.load(std::memory_order_relaxed) + 1);
  }
}

}  // namespace tavik::vmnet
