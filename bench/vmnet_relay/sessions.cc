/*
 * Runs the sessions logic inside the bench process and plays the engines and bridge peers around
 * it. A Sessions object starts each session through the router, connects a socket as its engine
 * and waits until the session sees it; calls into the router and registry go through the `service`
 * queue. Device names are found by comparing the bridge's ports before and after a start, so
 * starts must follow one another.
 */
#include "vmnet_relay/sessions.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "os/semaphore.h"
#include "vmnet/platform/tap_vmnet.h"
#include "vmnet_relay/harness.h"

using namespace std::chrono_literals;

namespace tavik::vmnet::bench {

std::string vmIdOf(int i) {
  char id[64];
  // Only the low byte of `i` enters the id, as two hex digits: 10 ends it in 0a, and 256 gives the
  // same id as 0, so at most 256 sessions have ids of their own.
  std::snprintf(id, sizeof id, "0f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d4e%02x", i & 0xff);
  return id;
}

Sessions::Sessions(platform::Vmnet& v, int count) : vmnet(v) {
  char name[] = "/tmp/tavik-bench-XXXXXX";
  dir = ::mkdtemp(name);
  SessionConfig config;
  config.socketDirectory = dir;
  sessions = std::make_unique<VmnetSessions>(registry, vmnet, hosts, config);
  router = std::make_unique<VmnetRouter>(*sessions);
  for (int i = 0; i < count; ++i) start(vmIdOf(i));
}

void Sessions::start(const std::string& id) {
  // The engine connection thread takes the name of the thread that starts it.
  char before[16] = {};
  pthread_getname_np(pthread_self(), before, sizeof before);
  nameThread(kDaemonThread);
  Json reply;
  service.sync([&] {
    reply = router->handle(
        {{"op", "vmnet.start"}, {"id", id}, {"mode", "shared"}, {"mac", "02:00:00:00:00:01"}},
        ::geteuid());
  });
  nameThread(before);
  if (!reply.value("ok", false)) {
    std::fprintf(stderr, "bench: start failed: %s\n", compactText(reply).c_str());
    std::exit(1);
  }
  One one;
  one.engine = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  setBuffers(one.engine);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = reply["socket"].get<std::string>();
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(one.engine, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
  // connect() on a Unix socket succeeds once the connection is queued, before the other side
  // accepts it. The session is therefore looked up until it reports the engine as connected.
  while (!one.session || !one.session->connected) {
    std::this_thread::sleep_for(1ms);
    service.sync([&] { one.session = registry.find(id); });
  }
  running.push_back(one);
}

Sessions::~Sessions() {
  for (auto& one : running) service.sync([&] { sessions->teardown(one.session, "bench over"); });
  // After the closes, the destructor waits until no engine thread is left, because the members are
  // destroyed next.
  for (auto& one : running) ::close(one.engine);
  while (sessions->engineThreads() > 0) std::this_thread::sleep_for(1ms);
  std::filesystem::remove_all(dir);
}

std::set<std::string> bridgePorts() {
  std::set<std::string> ports;
  std::error_code ec;
  // With `ec`, a directory that cannot be opened, as when there is no bridge yet, gives an empty
  // set instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(
           std::string("/sys/class/net/") + platform::kSharedBridgeName + "/brif", ec)) {
    ports.insert(e.path().filename());
  }
  return ports;
}

uint64_t statistic(const std::string& port, const char* name) {
  // Stays 0 if the counter's file cannot be opened.
  uint64_t n = 0;
  std::ifstream("/sys/class/net/" + port + "/statistics/" + name) >> n;
  return n;
}

void setQueueLength(const std::string& port, uint64_t frames) {
  std::string command = "ip link set dev " + port + " txqueuelen " + std::to_string(frames);
  if (std::system(command.c_str()) != 0)
    std::fprintf(stderr, "bench: %s failed\n", command.c_str());
}

TapPeer::TapPeer(platform::Vmnet& v) : vmnet(v) {
  auto before = bridgePorts();
  os::Semaphore started;
  // The callback refers to `started` on this stack, so the constructor must wait for it. maxPacket
  // stays 0 unless the start succeeded, which the check below relies on.
  iface = vmnet.startInterface({}, queue, [&](platform::Status status, auto reported) {
    if (status == platform::kSuccess && reported) maxPacket = reported->maxPacketSize;
    started.signal();
  });
  started.wait();
  if (maxPacket == 0) {
    std::fprintf(stderr, "bench: no TAP interface\n");
    std::exit(1);
  }
  for (const auto& p : bridgePorts())
    if (!before.count(p)) port = p;
}

TapPeer::~TapPeer() {
  os::Semaphore stopped;
  vmnet.stopInterface(iface, queue, [&](platform::Status) { stopped.signal(); });
  stopped.wait();
}

uint64_t TapPeer::send(const std::vector<uint8_t>& frame, uint64_t frames,
                       const std::atomic<bool>* stop) {
  platform::PacketDescriptor packets[64];
  for (auto& p : packets) {
    p.buffer = const_cast<uint8_t*>(frame.data());
    p.size = p.bufferLength = frame.size();
  }
  uint64_t taken = 0;
  // 150 frames go out in calls of 64, 64 and 22. `i` moves on whatever the interface took, so
  // refused frames are not sent again, and `stop` is looked at between calls only.
  for (uint64_t i = 0; i < frames && !(stop && *stop); i += 64) {
    int count = static_cast<int>(std::min<uint64_t>(64, frames - i));
    vmnet.write(iface, packets, &count);
    taken += static_cast<uint64_t>(count);
  }
  return taken;
}

uint64_t pacedSend(TapPeer& peer, size_t size, double rate, const std::atomic<bool>& stop) {
  auto frame = testFrame(size, 6);
  platform::PacketDescriptor packet;
  packet.buffer = frame.data();
  packet.size = packet.bufferLength = frame.size();
  return paced(rate, stop, [&] {
    // Set anew for each frame, because write() changes it to the number taken.
    int count = 1;
    peer.vmnet.write(peer.iface, &packet, &count);
    return true;
  });
}

}  // namespace tavik::vmnet::bench
