// Resident memory, descriptors and threads of the real daemon: idle, then with 100 vmnet sessions
// started through its socket and their engines connected, while they carry light traffic (1k
// frames a second each way on every session) and after they have ended, three times over, then
// the same under an overload (every engine writes broadcasts as fast as it can, which the shared
// bridge floods to every other session). Read from VmRSS and Threads in /proc/PID/status and the
// entries of /proc/PID/fd; "anon" is the part of the resident size that is not the program's and
// its libraries' pages, which code run for the first time brings in once. The reference is the
// daemon's own idle size in the same run: once its sessions are gone it should be back near it,
// round after round.
//
// Needs root: the daemon runs as root with its real paths and TAP devices inside private mount
// and network namespaces made at start, with a console user published as logind does; the
// engines are a child process of that user.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "harness/client.h"
#include "harness/console_requests.h"
#include "harness/daemon_process.h"
#include "harness/engines.h"
#include "harness/namespaces.h"

using namespace tavik;
using namespace tavik::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kSessions = 100;
constexpr int kLightRate = 1000;  // frames a second each way on every session
constexpr int kLightRounds = 3;
constexpr std::chrono::seconds kTrafficTime{6};

std::string vmIdOf(int i) {
  char id[64];
  std::snprintf(id, sizeof id, "1f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d%04x", i & 0xffff);
  return id;
}

// A field of /proc/PID/status in kB (or as counted), -1 when missing.
long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

long descriptors(pid_t pid) {
  std::error_code error;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    ++n;
  return error ? -1 : n;
}

// What the daemon holds while idle, against which each state is measured.
struct Baseline {
  long rss = 0;
  long anon = 0;  // of rss, what is not the program's and libraries' pages (kB)
  long fds = 0;
  long threads = 0;
};

Baseline measure(pid_t pid) {
  return {statusField(pid, "VmRSS"), statusField(pid, "RssAnon"), descriptors(pid),
          statusField(pid, "Threads")};
}

void show(const std::string& what, pid_t pid, const Baseline& idle, int sessions = 0) {
  Baseline now = measure(pid);
  std::printf("%-48s %8.2f MiB (anon %6.2f) %6ld fds %6ld threads", what.c_str(), now.rss / 1024.0,
              now.anon / 1024.0, now.fds, now.threads);
  if (sessions > 0) {
    std::printf("  per session: %6.3f MiB %5.2f fds %5.2f threads",
                (now.rss - idle.rss) / 1024.0 / sessions,
                static_cast<double>(now.fds - idle.fds) / sessions,
                static_cast<double>(now.threads - idle.threads) / sessions);
  } else if (idle.rss > 0) {
    std::printf("  %+7.2f MiB (anon %+6.2f) against idle", (now.rss - idle.rss) / 1024.0,
                (now.anon - idle.anon) / 1024.0);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// The guest address of session n: a locally administered unicast address of its own.
void guestAddress(int n, unsigned char* to) {
  const unsigned char address[6] = {0x02,
                                    0x00,
                                    0x00,
                                    0x00,
                                    static_cast<unsigned char>(n >> 8),
                                    static_cast<unsigned char>(n & 0xff)};
  std::memcpy(to, address, 6);
}

// The same as the text "vmnet.start" takes: the session's own MAC, which its port passes.
std::string guestMacText(int n) {
  unsigned char b[6];
  guestAddress(n, b);
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                b[5]);
  return text;
}

// An engine frame of 60 bytes, a local experimental EtherType, from session n's guest to `to`.
std::string engineFrame(int n, const unsigned char* to) {
  std::string frame(4 + 60, '\0');
  frame[3] = 60;
  auto* bytes = reinterpret_cast<unsigned char*>(frame.data() + 4);
  std::memcpy(bytes, to, 6);
  guestAddress(n, bytes + 6);
  bytes[12] = 0x88;
  bytes[13] = 0xb5;
  return frame;
}

// The engines: a child process of the console user with one connection per session socket. It
// runs one traffic command at a time and answers each with the frames it read.
//  - light: every 10 ms, rate/100 frames on every connection to the next session's guest (so
//    that the bridge, once it has learnt the addresses, delivers each to one session: rate
//    frames a second each way on every session); reads and drops what comes;
//  - flood: broadcasts written as fast as the connections take them, what comes read and dropped;
//  - close: every connection closed, which ends the sessions ("engine disconnected").
class PacedEngines {
 public:
  enum Command : char { kLight = 'l', kFlood = 'f', kClose = 'q' };

  explicit PacedEngines(const std::vector<std::string>& paths) {
    ConsoleChild child = startConsoleChild([&paths](int in, int out) { serve(paths, in, out); });
    pid_ = child.pid;
    command_ = child.command;
    done_ = child.done;
    uint64_t ignored;
    answer(&ignored);
  }
  ~PacedEngines() {
    ::close(command_);
    ::close(done_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  PacedEngines(const PacedEngines&) = delete;
  PacedEngines& operator=(const PacedEngines&) = delete;

  // Starts a command lasting `seconds` (traffic) or at once (close); answer() gives its result.
  bool begin(Command c, int seconds = 0) {
    char bytes[2] = {c, static_cast<char>(seconds)};
    return ::write(command_, bytes, 2) == 2;
  }
  // The frames the engines read during the command; false when the child did not answer.
  bool answer(uint64_t* framesRead) {
    pollfd p{done_, POLLIN, 0};
    return ::poll(&p, 1, 120'000) == 1 &&
           ::read(done_, framesRead, sizeof *framesRead) == sizeof *framesRead;
  }

 private:
  [[noreturn]] static void serve(const std::vector<std::string>& paths, int in, int out) {
    std::vector<int> fds;
    for (const auto& path : paths) {
      int fd = connectTo(path);
      if (fd >= 0) ::fcntl(fd, F_SETFL, O_NONBLOCK);
      fds.push_back(fd);
    }
    uint64_t none = 0;
    (void)!::write(out, &none, sizeof none);
    int n = static_cast<int>(fds.size());
    std::vector<std::string> light(fds.size()), flood(fds.size());
    const unsigned char broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (int i = 0; i < n; ++i) {
      unsigned char next[6];
      guestAddress((i + 1) % n, next);
      for (int k = 0; k < kLightRate / 100; ++k) light[i] += engineFrame(i, next);
      for (int k = 0; k < 64; ++k) flood[i] += engineFrame(i, broadcast);
    }
    std::vector<char> sink(1 << 16);
    auto drain = [&](int fd) {
      uint64_t frames = 0;
      ssize_t r;
      while ((r = ::read(fd, sink.data(), sink.size())) > 0) frames += r / 64;
      return frames;
    };
    char c[2];
    while (::read(in, c, 2) == 2) {
      uint64_t read = 0;
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c[1]);
      if (c[0] == kLight) {
        for (auto tick = std::chrono::steady_clock::now(); tick < end; tick += 10ms) {
          for (int i = 0; i < n; ++i) {
            if (fds[i] < 0) continue;
            (void)!::send(fds[i], light[i].data(), light[i].size(), MSG_DONTWAIT);
            read += drain(fds[i]);
          }
          std::this_thread::sleep_until(tick + 10ms);
        }
      } else if (c[0] == kFlood) {
        while (std::chrono::steady_clock::now() < end) {
          for (int i = 0; i < n; ++i) {
            if (fds[i] < 0) continue;
            (void)!::send(fds[i], flood[i].data(), flood[i].size(), MSG_DONTWAIT);
            read += drain(fds[i]);
          }
        }
      } else if (c[0] == kClose) {
        for (int& fd : fds) {
          if (fd >= 0) ::close(fd);
          fd = -1;
        }
      }
      (void)!::write(out, &read, sizeof read);
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int command_ = -1;
  int done_ = -1;
};

struct Relayed {
  uint64_t toGuest = 0, toGuestDropped = 0, fromGuest = 0, fromGuestDropped = 0;
};

Relayed relayed() {
  Relayed r;
  for (const auto& s :
       consoleCall({{"v", 1}, {"op", "vmnet.list"}}).value("sessions", Json::array())) {
    r.toGuest += s.value("toGuest", uint64_t{0});
    r.toGuestDropped += s.value("toGuestDropped", uint64_t{0});
    r.fromGuest += s.value("fromGuest", uint64_t{0});
    r.fromGuestDropped += s.value("fromGuestDropped", uint64_t{0});
  }
  return r;
}

size_t sessionCount() {
  return consoleCall({{"v", 1}, {"op", "vmnet.list"}}).value("sessions", Json::array()).size();
}

// One round: 100 sessions started and connected, traffic for a while (measured half-way), then
// every engine closes its connection and the sessions end. False when the daemon failed us.
bool runRound(const std::string& name, PacedEngines::Command traffic, pid_t daemon,
              const Baseline& idle) {
  std::vector<std::string> paths;
  for (int i = 0; i < kSessions; ++i) {
    Json reply = startSharedSession(vmIdOf(i), guestMacText(i));
    if (!reply.value("ok", false)) {
      std::printf("daemon memory: start %d failed: %s\n", i, compactText(reply).c_str());
      return false;
    }
    paths.push_back(reply["socket"].get<std::string>());
  }
  PacedEngines engines(paths);
  if (!eventually([] { return connectedSessions() == kSessions; }, 30s)) {
    std::printf("daemon memory: only %d engines connected\n", connectedSessions());
    return false;
  }
  show(name + ": 100 sessions connected", daemon, idle, kSessions);

  auto began = std::chrono::steady_clock::now();
  engines.begin(traffic, static_cast<int>(kTrafficTime.count()));
  std::this_thread::sleep_for(kTrafficTime / 2);
  show(name + ": traffic running", daemon, idle, kSessions);
  uint64_t framesRead = 0;
  if (!engines.answer(&framesRead)) return false;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  Relayed r = relayed();
  std::printf(
      "%-48s to guests %.0f/s a session (+%llu dropped), from guests %.0f/s a session (+%llu "
      "dropped), engines read %.0f/s a session\n",
      (name + ": relayed").c_str(), r.toGuest / seconds / kSessions,
      static_cast<unsigned long long>(r.toGuestDropped), r.fromGuest / seconds / kSessions,
      static_cast<unsigned long long>(r.fromGuestDropped), framesRead / seconds / kSessions);

  engines.begin(PacedEngines::kClose);
  engines.answer(&framesRead);
  if (!eventually([] { return sessionCount() == 0; }, 60s)) {
    std::printf("daemon memory: %zu sessions did not end\n", sessionCount());
    return false;
  }
  std::this_thread::sleep_for(1s);
  show(name + ": sessions ended", daemon, idle);
  return true;
}

}  // namespace

int main() {
  std::string why;
  if (!enterPrivateNamespaces(&why)) {
    std::printf("daemon memory: skipped (%s)\n", why.c_str());
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  setConsoleUser(kConsoleUid);
  auto daemon = DaemonProcess::start();
  if (!daemon || !daemon->waitForSocket(kClientSocket)) {
    std::printf("daemon memory: the daemon did not start\n");
    return 1;
  }
  consoleCall({{"v", 1}, {"op", "list"}});
  std::this_thread::sleep_for(200ms);
  std::printf(
      "targets: under 8 MiB idle; per connected session under 0.5 MiB, at most 4 descriptors and "
      "1 thread; after the sessions end, back near the idle size\n");
  Baseline idle = measure(daemon->pid());
  show("daemon idle (the reference)", daemon->pid(), {});

  for (int n = 1; n <= kLightRounds; ++n) {
    if (!runRound("light " + std::to_string(n), PacedEngines::kLight, daemon->pid(), idle))
      return 1;
  }
  if (!runRound("overload", PacedEngines::kFlood, daemon->pid(), idle)) return 1;
  std::printf("%-48s %8.2f MiB\n", "peak (VmHWM)", statusField(daemon->pid(), "VmHWM") / 1024.0);
  show("daemon idle again", daemon->pid(), idle);
  return 0;
}
