#pragma once

// The side under test: sessions of the real sessions logic, started through the router with
// engines here, and TAP interfaces of the bench's own on the shared bridge.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "os/serial_queue.h"
#include "vmnet/platform/fake_vmnet.h"
#include "vmnet/vmnet_router.h"
#include "vmnet/vmnet_sessions.h"

namespace tavik::vmnet::bench {

std::string vmIdOf(int i);

// Sessions of the real sessions logic, started through the router, each with an engine
// connected from here.
struct Sessions {
  os::SerialQueue service{"bench.service"};
  SessionRegistry registry{service};
  platform::Vmnet& vmnet;
  platform::FakeHostInterfaces hosts;
  std::string dir;
  std::unique_ptr<VmnetSessions> sessions;
  std::unique_ptr<VmnetRouter> router;
  struct One {
    std::shared_ptr<TavikVmnetSession> session;
    int engine = -1;
  };
  std::vector<One> running;

  Sessions(platform::Vmnet& v, int count);
  ~Sessions();
  void start(const std::string& id);
  uint64_t toGuest() const {
    uint64_t n = 0;
    for (auto& one : running) n += one.session->toGuest;
    return n;
  }
  uint64_t toGuestDropped() const {
    uint64_t n = 0;
    for (auto& one : running) n += one.session->toGuestDropped;
    return n;
  }
};

// The ports of the shared bridge, by device name.
std::set<std::string> bridgePorts();
// A counter of /sys/class/net/PORT/statistics.
uint64_t statistic(const std::string& port, const char* name);
void setQueueLength(const std::string& port, uint64_t frames);

// A TAP interface of the bench's own on the shared bridge; `port` its device name.
struct TapPeer {
  platform::Vmnet& vmnet;
  os::SerialQueue queue{"bench.tap-peer"};
  platform::Interface* iface = nullptr;
  uint64_t maxPacket = 0;
  std::string port;

  explicit TapPeer(platform::Vmnet& v);
  ~TapPeer();
  // Writes `frames` frames, 64 to a call; the frames the interface took.
  uint64_t send(const std::vector<uint8_t>& frame, uint64_t frames,
                const std::atomic<bool>* stop = nullptr);
};

// Sessions on a TAP backend with the TAP names of their interfaces.
struct TapSessions {
  std::vector<std::string> ports;
  std::unique_ptr<Sessions> run;
  TapSessions(platform::Vmnet& tap, int count) {
    auto before = bridgePorts();
    run = std::make_unique<Sessions>(tap, count);
    for (const auto& p : bridgePorts())
      if (!before.count(p)) ports.push_back(p);
  }
};

// Puts `rate` frames a second on the bridge through `peer`, one at a time, until `stop`.
uint64_t pacedSend(TapPeer& peer, size_t size, double rate, const std::atomic<bool>& stop);

}  // namespace tavik::vmnet::bench
