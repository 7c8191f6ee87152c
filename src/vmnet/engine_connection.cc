// The engine connection thread: waits for the owner's engine, prepares the connection for both
// relay directions, then reads the engine's frames until the connection ends.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/log.h"
#include "os/process_info.h"
#include "vmnet/from_guest_relay.h"
#include "vmnet/to_guest_relay.h"
#include "vmnet/vmnet_sessions.h"

namespace tavik::vmnet {

namespace {
constexpr int kEngineBufferBytes = 1 << 20;
// A failing accept leaves the connection pending, so the next poll reports it at once: the
// thread waits before it tries again, from 10 ms up to the poll's own timeout.
constexpr std::chrono::milliseconds kFirstAcceptRetry{10};
}  // namespace

void VmnetSessions::engineConnection(const std::shared_ptr<TavikVmnetSession>& session,
                                     std::shared_ptr<os::UniqueFd> listenSocket) {
  TavikVmnetSession& s = *session;
  auto deadline = std::chrono::steady_clock::now() + config_.engineWait;
  pollfd entry{listenSocket->get(), POLLIN, 0};
  os::UniqueFd engine;
  std::chrono::milliseconds retry{0};
  while (!s.closing && !engine.valid()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      listenSocket.reset();
      deferredTeardown(session, "nothing connected in 60 s");
      return;
    }
    if (::poll(&entry, 1, static_cast<int>(config_.enginePoll.count())) <= 0) continue;
    os::UniqueFd accepted(::accept4(entry.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.valid()) {
      // Out of descriptors, most likely; the wait goes on with the same deadline.
      retry = std::clamp(retry * 2, kFirstAcceptRetry, config_.enginePoll);
      std::this_thread::sleep_for(retry);
      continue;
    }
    retry = {};
    auto peer = os::peerUid(accepted.get());
    if (!peer || *peer != s.owner) {
      // The deadline stays where it was.
      logLine("vmnet %@: refused a connection from uid %u", s.vmId, peer.value_or(0));
      continue;
    }
    engine = std::move(accepted);
  }
  // This thread's hold on the session socket ends here; the teardown holds the other.
  listenSocket.reset();
  if (!engine.valid()) return;  // closing: the teardown is under way

  // SIGPIPE is ignored process-wide, which stands for SO_NOSIGPIPE. Results are ignored.
  // The descriptor stays blocking: the from-guest relay sleeps in its read (at most the timeout,
  // so that it sees `closing`), one call per wake-up; the to-guest writes never block, each one
  // says so itself.
  int size = kEngineBufferBytes;
  ::setsockopt(engine.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(engine.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  timeval readTimeout{1, 0};
  ::setsockopt(engine.get(), SOL_SOCKET, SO_RCVTIMEO, &readTimeout, sizeof readTimeout);

  s.clientFd = engine.get();
  s.queue.sync([&] { writeSourceSetUp(session, engine.get()); });
  if (!s.connected) {
    // The teardown came first and leaves this descriptor to us, or the write source could not
    // be made: without it nothing could be written to the engine, and the session ends.
    s.clientFd = -1;
    if (s.closing) return;
    engine.reset();
    logLine("vmnet %@: engine connection closed: its write source could not be made", s.vmId);
    deferredTeardown(session, "engine disconnected");
    return;
  }
  engine.release();  // the teardown closes it now

  logLine("vmnet %@: engine connected (%@%@)", s.vmId, s.mode,
          s.mode == "bridged" && s.interfaceName ? " via " + *s.interfaceName : std::string());
  fromGuestRelay(*this, s);
  s.relayEnded.signal();  // no use of clientFd or iface after this
  deferredTeardown(session, "engine disconnected");
}

void VmnetSessions::writeSourceSetUp(const std::shared_ptr<TavikVmnetSession>& session, int fd) {
  TavikVmnetSession& s = *session;
  TAVIK_ASSERT_ON_QUEUE(s.queue);
  if (s.closing) return;
  // The handler holds the session; the teardown's cancel drops it.
  auto source = std::make_unique<os::WriteSource>(s.queue, fd,
                                                  [this, session] { writeReady(*this, session); });
  if (!source->valid()) return;
  s.writeSource = std::move(source);
  s.writeArmed = false;
  s.connected = true;
}

}  // namespace tavik::vmnet
