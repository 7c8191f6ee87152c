// The gap a guest sees across a restart of the daemon: a shared session carries a steady stream
// of numbered frames both ways (network to engine, engine to network) while the daemon restarts,
// and the bench prints the longest time no frame moved and the frames lost, per direction.
//
// Rows: a restart that keeps the session (SIGTERM with TAVIK_KEEP_ON_STOP=1, then a new start,
// under a stand-in for systemd's descriptor store), a crash and restart (SIGKILL, the same), and
// the reference, the same restart without keeping: SIGTERM ends the session, the new daemon
// starts, and the engine starts a new session and connects as soon as its connection ends (the
// fastest any engine could). Each at a steady rate and at an overload rate, well above what the
// TAP device's queue holds for the length of a restart. "counted" is what the session's
// toGuestDropped says of the frames to the engine afterwards.
//
// Needs root: the daemon runs in private namespaces, as in the tests.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "harness/client.h"
#include "harness/console_requests.h"
#include "harness/daemon_process.h"
#include "harness/namespaces.h"
#include "harness/session_peers.h"
#include "harness/stand_in_service_manager.h"

namespace {

using namespace std::chrono_literals;
using namespace tavik;
using namespace tavik::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kVmId = "6F9619FF-8B86-D011-B42D-00C04FC964FE";

enum class Restart { kKeepTerm, kKeepKill, kPlain };

// Arrivals of one direction's numbered frames.
struct Arrivals {
  std::mutex mutex;
  std::vector<std::pair<uint64_t, Clock::time_point>> seen;
  void add(uint64_t n) {
    std::lock_guard lock(mutex);
    seen.emplace_back(n, Clock::now());
  }
};

std::string numbered(char direction, uint64_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "%c%llu", direction, static_cast<unsigned long long>(n));
  return text;
}

uint64_t numberOf(const std::string& text) {
  return std::strtoull(text.c_str() + 1, nullptr, 10);
}

// Sends numbered frames at the rate until told to stop; returns how many it sent.
template <typename Send>
uint64_t sendSteadily(std::atomic<bool>& stop, int perSecond, Send send) {
  uint64_t n = 0;
  auto next = Clock::now();
  auto step = std::chrono::nanoseconds(1'000'000'000 / perSecond);
  while (!stop) {
    send(n++);  // one the network could not take is lost all the same
    next += step;
    // Behind (the send waited), the next ones go at once: every slot of the rate is a frame.
    if (next > Clock::now()) std::this_thread::sleep_until(next);
  }
  return n;
}

struct Figures {
  double gapMs = 0;
  uint64_t sent = 0, received = 0;
};

// The longest time between two arrivals, or between the last one and the end of sending.
Figures figuresOf(Arrivals& a, uint64_t sent, Clock::time_point ended) {
  std::lock_guard lock(a.mutex);
  Figures f;
  f.sent = sent;
  a.seen.emplace_back(UINT64_MAX, std::max(ended, a.seen.empty() ? ended : a.seen.back().second));
  std::vector<uint64_t> numbers;
  for (size_t i = 1; i < a.seen.size(); ++i) {
    double gap =
        std::chrono::duration<double, std::milli>(a.seen[i].second - a.seen[i - 1].second).count();
    f.gapMs = std::max(f.gapMs, gap);
  }
  a.seen.pop_back();
  for (const auto& [n, t] : a.seen) numbers.push_back(n);
  std::sort(numbers.begin(), numbers.end());
  f.received = static_cast<uint64_t>(std::unique(numbers.begin(), numbers.end()) - numbers.begin());
  return f;
}

// Reads engine frames from the descriptor until it ends or `stop`; numbered test frames count.
void readEngine(int fd, std::atomic<bool>& stop, Arrivals& arrivals) {
  std::string buffer;
  char chunk[65536];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t at = 0;
    while (buffer.size() - at >= 4) {
      uint32_t length;
      std::memcpy(&length, buffer.data() + at, 4);
      length = ntohl(length);
      if (buffer.size() - at < 4 + length) break;
      const char* frame = buffer.data() + at + 4;
      if (length > 15 && static_cast<uint8_t>(frame[12]) == (kTestEtherType >> 8) &&
          static_cast<uint8_t>(frame[13]) == (kTestEtherType & 0xff) && frame[14] == 'd') {
        arrivals.add(numberOf(std::string(frame + 14, length - 14).c_str()));
      }
      at += 4 + length;
    }
    buffer.erase(0, at);
  }
}

struct Row {
  Figures toGuest, fromGuest;
  uint64_t counted = 0;
  double restartMs = 0;
  bool ok = false;
};

Row measure(Restart restart, int perSecond) {
  Row row;
  StandInServiceManager manager;
  int activation = activationSocket(kClientSocket);
  bool keep = restart != Restart::kPlain;
  auto startDaemon = [&] {
    manager.clearMessages();
    std::vector<std::string> env = {manager.notifySocketSetting()};
    if (keep) env.push_back("TAVIK_KEEP_ON_STOP=1");
    auto d = DaemonProcess::start({.env = env, .passed = manager.passed(activation)});
    manager.waitForMessage("READY=1");
    return d;
  };
  auto daemon = startDaemon();
  Json started = startSharedSession(kVmId);
  if (started["ok"] != true) {
    std::fprintf(stderr, "no session: %s\n%s", compactText(started).c_str(),
                 daemon->output().c_str());
    ::close(activation);
    return row;
  }
  std::string socketPath = started["socket"];

  // The engine: its connection, replaced by a new session's when it ends (the reference).
  std::mutex engineMutex;
  auto engine = std::make_unique<FrameEngine>(socketPath);
  eventually([] { return connectedSessions() == 1; });
  // The network's side: bound to the shared bridge, and bound anew when a stop that keeps
  // nothing removed the bridge and the next start made it again.
  std::mutex bridgeMutex;
  auto bridge = std::make_shared<BridgeSide>("tavik0");
  auto currentBridge = [&] {
    std::lock_guard lock(bridgeMutex);
    return bridge;
  };
  Arrivals toGuest, fromGuest;
  std::atomic<bool> stop{false}, stopEngine{false};

  std::thread engineReader([&] {
    while (!stopEngine) {
      int fd;
      {
        std::lock_guard lock(engineMutex);
        fd = engine->fd();
      }
      readEngine(fd, stopEngine, toGuest);
      if (stopEngine || keep) continue;
      // Its connection ended: a new session, at once and again until one starts.
      while (!stopEngine && startSharedSession(kVmId)["ok"] != true)
        std::this_thread::sleep_for(1ms);
      auto fresh = std::make_unique<FrameEngine>(socketPath);
      std::lock_guard lock(engineMutex);
      engine = std::move(fresh);
    }
  });
  std::thread bridgeReader([&] {
    while (!stop) {
      for (const auto& text : currentBridge()->receive(1, 20ms)) {
        if (!text.empty() && text[0] == 'u') fromGuest.add(numberOf(text));
      }
    }
  });
  uint64_t sentDown = 0, sentUp = 0;
  std::thread downSender([&] {
    sentDown = sendSteadily(stop, perSecond,
                            [&](uint64_t n) { return currentBridge()->send(numbered('d', n)); });
  });
  std::thread upSender([&] {
    sentUp = sendSteadily(stop, perSecond, [&](uint64_t n) {
      std::lock_guard lock(engineMutex);
      return engine->send(numbered('u', n));
    });
  });

  std::this_thread::sleep_for(1500ms);  // steady flow, and a record of its counters
  auto begun = Clock::now();
  ::kill(daemon->pid(), restart == Restart::kKeepKill ? SIGKILL : SIGTERM);
  daemon->waitExit(15s);
  auto second = startDaemon();
  if (keep) {
    second->waitForOutput("taken back from the last run");
  } else {
    // The new daemon's first shared start makes the bridge again.
    eventually([] { return connectedSessions() == 1; });
    auto fresh = std::make_shared<BridgeSide>("tavik0");
    std::lock_guard lock(bridgeMutex);
    bridge = std::move(fresh);
  }
  row.restartMs = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
  std::this_thread::sleep_for(1500ms);  // steady flow again

  auto ended = Clock::now();
  stop = true;
  downSender.join();
  upSender.join();
  std::this_thread::sleep_for(300ms);  // what is on its way arrives
  stopEngine = true;
  engineReader.join();
  bridgeReader.join();
  row.toGuest = figuresOf(toGuest, sentDown, ended);
  row.fromGuest = figuresOf(fromGuest, sentUp, ended);
  Json sessions = consoleCall({{"v", 1}, {"op", "vmnet.list"}}).value("sessions", Json::array());
  if (sessions.size() == 1) row.counted = sessions[0].value("toGuestDropped", uint64_t{0});
  row.ok = true;
  ::kill(second->pid(), SIGKILL);
  second->waitExit();
  manager.emptyStore();
  ::close(activation);
  std::this_thread::sleep_for(200ms);  // the TAP device goes with the store
  return row;
}

}  // namespace

int main() {
  std::string why;
  if (!enterPrivateNamespaces(&why)) {
    std::printf("restart gap: skipped (%s)\n", why.c_str());
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  setConsoleUser(kConsoleUid);

  std::printf("a shared session's stream both ways across a restart of the daemon\n");
  std::printf("%-34s %7s %9s | %-30s | %-30s\n", "restart", "fps", "restart", "to the engine",
              "from the engine");
  std::printf("%-34s %7s %9s | %9s %8s %11s | %9s %8s %11s\n", "", "each way", "ms", "gap ms",
              "lost", "counted", "gap ms", "lost", "");
  struct Kind {
    Restart restart;
    const char* name;
  } kinds[] = {{Restart::kPlain, "reference: stop, start, reconnect"},
               {Restart::kKeepTerm, "kept: SIGTERM, start"},
               {Restart::kKeepKill, "kept: SIGKILL, start"}};
  for (int rate : {2'000, 50'000}) {
    for (const Kind& kind : kinds) {
      Row r = measure(kind.restart, rate);
      if (!r.ok) {
        std::printf("%-34s %7d   failed\n", kind.name, rate);
        continue;
      }
      std::printf("%-34s %7d %9.0f | %9.1f %8llu %11llu | %9.1f %8llu\n", kind.name, rate,
                  r.restartMs, r.toGuest.gapMs,
                  static_cast<unsigned long long>(r.toGuest.sent - r.toGuest.received),
                  static_cast<unsigned long long>(r.counted), r.fromGuest.gapMs,
                  static_cast<unsigned long long>(r.fromGuest.sent - r.fromGuest.received));
      std::fflush(stdout);
    }
  }
  return 0;
}
