// How long the console user waits for "list" while other local users hold the client channel's
// connections: 8 and 40 other users, each keeping 32 connections open (idle: they send nothing;
// slow: a byte every 500 ms, never a line feed), opening a new one whenever the daemon closes
// one. The reference is the true limit: the same daemon, in the same run, with no other user
// connected. Overload: the 40 users also connect and close as fast as they can.
//
// Prints the console user's latency per row (median, 95th and 99th percentile, worst) and how many
// of its requests got no reply. Needs root: the daemon runs in private namespaces, as in the tests.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "harness/client.h"
#include "harness/daemon_process.h"
#include "harness/namespaces.h"

namespace {

using namespace std::chrono_literals;
using namespace tavik;
using namespace tavik::testing;
using Clock = std::chrono::steady_clock;

constexpr int kPerUser = 32;
constexpr int kSamples = 300;
constexpr uid_t kFirstOtherUid = 5000;

enum class Load { kIdle, kSlow, kIdleAndFlood };

int connectNonBlocking() {
  int fd = connectTo(kClientSocket);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// One other user: keeps kPerUser connections open until killed.
[[noreturn]] void otherUser(uid_t uid, Load load) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::setgroups(0, nullptr);
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
  std::vector<int> fds(kPerUser, -1);
  auto nextByte = Clock::now();
  for (;;) {
    for (int& fd : fds) {
      if (fd >= 0) {
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd < 0) fd = connectNonBlocking();
    }
    if (load == Load::kSlow && Clock::now() >= nextByte) {
      for (int fd : fds) ::send(fd, " ", 1, MSG_NOSIGNAL);
      nextByte = Clock::now() + 500ms;
    }
    if (load == Load::kIdleAndFlood) {
      for (int i = 0; i < 8; ++i) ::close(connectNonBlocking());
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
}

struct Row {
  double p50 = 0, p95 = 0, p99 = 0, worst = 0;
  int failed = 0;
};

Row measure() {
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < kSamples; ++i) {
    auto start = Clock::now();
    auto reply = parseJson(request("{\"v\":1,\"op\":\"list\"}", kConsoleUid));
    auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!reply || (*reply)["ok"] != true) ++failed;
    ms.push_back(took);
    std::this_thread::sleep_for(5ms);
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  return {at(0.5), at(0.95), at(0.99), ms.back(), failed};
}

const char* loadName(Load load) {
  return load == Load::kIdle ? "idle" : load == Load::kSlow ? "slow" : "idle+flood";
}

}  // namespace

int main() {
  std::string why;
  if (!enterPrivateNamespaces(&why)) {
    std::printf("console latency: skipped (%s)\n", why.c_str());
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit files{65536, 65536};
  ::setrlimit(RLIMIT_NOFILE, &files);
  setConsoleUser(kConsoleUid);
  std::this_thread::sleep_for(2500ms);  // a settled seat file, as on a real host
  auto daemon = DaemonProcess::start();
  if (!daemon || !daemon->waitForSocket(kClientSocket)) {
    std::fprintf(stderr, "daemon did not start\n");
    return 1;
  }
  measure();  // warm up, not shown

  std::printf("the console user's \"list\" while other users hold %d connections each\n", kPerUser);
  std::printf("%-11s %6s %11s %9s %9s %9s %9s %7s\n", "load", "users", "connections", "p50 ms",
              "p95 ms", "p99 ms", "worst ms", "failed");
  auto print = [](const char* load, int users, const Row& r) {
    std::printf("%-11s %6d %11d %9.2f %9.2f %9.2f %9.2f %4d/%d\n", load, users, users * kPerUser,
                r.p50, r.p95, r.p99, r.worst, r.failed, kSamples);
    std::fflush(stdout);
  };
  print("reference", 0, measure());
  for (Load load : {Load::kIdle, Load::kSlow, Load::kIdleAndFlood}) {
    for (int users : {8, 40}) {
      std::vector<pid_t> others;
      for (int u = 0; u < users; ++u) {
        pid_t pid = ::fork();
        if (pid == 0) otherUser(kFirstOtherUid + uid_t(u), load);
        others.push_back(pid);
      }
      std::this_thread::sleep_for(1s);  // every user at its cap
      print(loadName(load), users, measure());
      for (pid_t pid : others) ::kill(pid, SIGKILL);
      for (pid_t pid : others) ::waitpid(pid, nullptr, 0);
      std::this_thread::sleep_for(2500ms);  // the daemon lets their connections go
    }
  }
  print("reference", 0, measure());
  return 0;
}
