// The engine frame reader: the from-guest relay reading what an engine sends on the session
// socket, frames to the fake vmnet. The first byte of the input chooses the session (shared, or
// bridged with the host ARP rewrite), its largest packet and the size of the pieces the stream
// arrives in; the rest is the engine's stream, which ends when the input does.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>

#include "vmnet/from_guest_relay.h"
#include "vmnet/platform/fake_vmnet.h"
#include "vmnet/session_registry.h"
#include "vmnet/vmnet_sessions.h"

namespace tavik::fuzz {
namespace {

// Well within what a Unix stream socket buffers by default.
constexpr size_t kBufferedBytes = 16 * 1024;

// The sizes the stream is written in: 0 for all at once, else chunks that cut length fields and
// frames at every kind of place, and the relay's own read size.
constexpr size_t kChunks[] = {0,   1,    2,    3,    5,    7,     13,    64,
                              255, 1000, 1514, 1518, 4096, 16384, 65535, vmnet::kEngineReadBytes};

constexpr uint64_t kMaxPackets[] = {vmnet::kDefaultMaxPacket, 64, 42, 1, 9216};

struct Relay {
  Relay() {
    ::signal(SIGPIPE, SIG_IGN);  // as the daemon does at start
    vmnet.keepWritten(false);
    hosts.setLinkAddress("br0", vmnet::platform::LinkAddress{2, 0, 0, 0, 0, 9});
    interface = vmnet.startInterface({}, serviceQueue, [](auto, auto) {});
    shared.iface = interface;
    bridged.iface = interface;
  }
  os::SerialQueue serviceQueue{"fuzz.service"};
  vmnet::SessionRegistry registry{serviceQueue};
  vmnet::platform::FakeVmnet vmnet;
  vmnet::platform::FakeHostInterfaces hosts;
  vmnet::VmnetSessions sessions{registry, vmnet, hosts};
  vmnet::platform::Interface* interface = nullptr;
  vmnet::TavikVmnetSession shared{
      "0f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d4e5f", "shared", std::nullopt, "02:00:00:00:00:01", "", 501};
  vmnet::TavikVmnetSession bridged{
      "1f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d4e5f", "bridged", "br0", "02:00:00:00:00:02", "", 501};
};

Relay& relay() {
  static Relay r;
  return r;
}

}  // namespace
}  // namespace tavik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavik;
  if (size == 0) return 0;
  auto& r = fuzz::relay();
  uint8_t choice = data[0];
  vmnet::TavikVmnetSession& session = choice & 1 ? r.bridged : r.shared;
  session.maxPacket = fuzz::kMaxPackets[(choice >> 1) % std::size(fuzz::kMaxPackets)];
  size_t chunk = fuzz::kChunks[(choice >> 4) % std::size(fuzz::kChunks)];
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  int relayEnd = ends[0], engineEnd = ends[1];
  std::atomic<bool> relayDone{false};
  // The engine's end: the stream, then its end. In chunks, each one is read by the relay before
  // the next is written, so that the relay's reads end where the chunks do.
  auto send = [&] {
    for (size_t sent = 0; sent < stream.size() && !relayDone;) {
      size_t n = chunk == 0 ? stream.size() - sent : std::min(chunk, stream.size() - sent);
      ssize_t written = ::write(engineEnd, stream.data() + sent, n);
      if (written <= 0) break;  // the relay stopped reading
      sent += static_cast<size_t>(written);
      int unread = 0;
      while (chunk != 0 && !relayDone && ::ioctl(relayEnd, FIONREAD, &unread) == 0 && unread > 0) {
        std::this_thread::yield();
      }
    }
    ::close(engineEnd);
  };
  // A whole stream that fits the socket's buffer is written before the relay starts; any other
  // from a thread of its own while it reads.
  std::thread engine;
  if (chunk == 0 && stream.size() <= fuzz::kBufferedBytes) {
    send();
  } else {
    engine = std::thread(send);
  }
  session.clientFd = relayEnd;
  vmnet::fromGuestRelay(r.sessions, session);
  session.clientFd = -1;
  relayDone = true;
  ::shutdown(relayEnd, SHUT_RDWR);  // a write still waiting for room fails now
  if (engine.joinable()) engine.join();
  ::close(relayEnd);
  return 0;
}
