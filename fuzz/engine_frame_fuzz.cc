// The engine frame reader: the from-guest relay reading what an engine sends on the session
// socket, frames to the fake vmnet. The first byte of the input chooses the session (shared, or
// bridged with the host ARP rewrite) and its largest packet; the rest is the engine's stream,
// which ends when the input does.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "vmnet/from_guest_relay.h"
#include "vmnet/platform/fake_vmnet.h"
#include "vmnet/session_registry.h"
#include "vmnet/vmnet_sessions.h"

namespace tavik::fuzz {
namespace {

// Well within what a Unix stream socket buffers by default.
constexpr size_t kBufferedBytes = 16 * 1024;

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

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  // The engine's end: the whole stream, then its end. A stream that fits the socket's buffer is
  // written before the relay starts, a longer one from a thread of its own while it reads.
  auto send = [fd = ends[1], data = data + 1, size = size - 1] {
    for (size_t sent = 0; sent < size;) {
      ssize_t n = ::write(fd, data + sent, size - sent);
      if (n <= 0) break;  // the relay stopped reading
      sent += static_cast<size_t>(n);
    }
    ::close(fd);
  };
  std::thread engine;
  if (size - 1 <= fuzz::kBufferedBytes) {
    send();
  } else {
    engine = std::thread(send);
  }
  session.clientFd = ends[0];
  vmnet::fromGuestRelay(r.sessions, session);
  session.clientFd = -1;
  ::close(ends[0]);
  if (engine.joinable()) engine.join();
  return 0;
}
