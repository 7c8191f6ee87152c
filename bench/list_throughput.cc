// "list" requests per second over the real socket to the real daemon, against a reference server
// in this program that does the least the same job allows: it accepts, asks for the peer's
// credentials, looks at the seat file as the daemon's console user lookup does, reads the request
// line (serving other connections meanwhile, each with its 2 s deadline) and sends the daemon's own
// reply, captured from the daemon just before, so both send the same bytes. Run with no sessions
// and with 100 vmnet sessions started through the daemon (their engines connected), by 1 and by 4
// clients, without and with one idle client connection held open to each server. Each figure is the
// median of alternating slices on the two servers.
//
// With "callgrind [dir]" as its arguments it runs the daemon under callgrind instead and prints
// the instructions the daemon spends per request (all its threads), which are repeatable on a
// busy machine where times are not; the dumps stay in dir when one is given.
//
// Needs root: the daemon runs with its real paths and TAP devices inside private mount and
// network namespaces, with a console user published as logind does.
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "harness/client.h"
#include "harness/console_requests.h"
#include "harness/daemon_process.h"
#include "harness/engines.h"
#include "harness/namespaces.h"

namespace {

using namespace std::chrono_literals;
using namespace tavik;
using namespace tavik::testing;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 100;
constexpr int kRounds = 7;
constexpr auto kSlice = 250ms;
constexpr const char* kList = "{\"v\":1,\"op\":\"list\"}";
constexpr const char* kListLine = "{\"v\":1,\"op\":\"list\"}\n";
constexpr const char* kSeatFile = "/run/systemd/seats/seat0";

// The reference server: one thread, one epoll set, in a process of its own as the daemon is (a
// thread of the clients' process would be switched to more cheaply than another process). A
// request that is already there when the connection is accepted (the usual case) is answered at
// once; others wait in the set until their line is complete or their deadline passes. The reply
// to send comes over the control socket, between slices: its length, then its bytes, answered
// with one byte once it is in use. The server ends with the control socket.
class ReferenceServer {
 public:
  ReferenceServer(const std::string& path, int control) : control_(control) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::chmod(path.c_str(), 0666);
    ::listen(listener_, 8);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{EPOLLIN, {.fd = listener_}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event);
    epoll_event controlEvent{EPOLLIN, {.fd = control_}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, control_, &controlEvent);
    acknowledge();
  }

  // Sends the reply over the control socket and waits until the server uses it.
  static bool setReply(int control, const std::string& reply) {
    uint64_t size = reply.size();
    char ack;
    return writeAllOf(control, &size, sizeof size) &&
           writeAllOf(control, reply.data(), reply.size()) && ::read(control, &ack, 1) == 1;
  }

  [[noreturn]] void run() {
    epoll_event events[64];
    for (;;) {
      int wait = -1;
      for (const auto& [fd, c] : waiting_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - Clock::now());
        wait = std::max<int>(0, wait < 0 ? int(left.count()) : std::min<int>(wait, left.count()));
      }
      int n = ::epoll_wait(epoll_, events, 64, wait);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == control_) {
          takeReply();
        } else if (events[i].data.fd == listener_) {
          int fd;
          while ((fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0)
            begin(fd);
        } else {
          readMore(events[i].data.fd);
        }
      }
      auto now = Clock::now();
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (now < it->second.deadline) {
          ++it;
          continue;
        }
        ::close(it->first);
        it = waiting_.erase(it);
      }
    }
  }

 private:
  struct Connection {
    Clock::time_point deadline;
    std::string line;
  };

  // The daemon's steps on a new connection: the peer's user, the seat file. Its time limits are
  // deadlines kept here (the 2 s for the line, the 2 s poll for room in answer()): socket time
  // limits would do nothing on a non-blocking socket but cost two system calls.
  void begin(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    struct stat seat {};
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        ::stat(kSeatFile, &seat) != 0) {
      ::close(fd);
      return;
    }
    char buf[4096];
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got > 0 && std::memchr(buf, '\n', size_t(got))) return answer(fd);
    if (got == 0 || (got < 0 && errno != EAGAIN)) return answer(fd);
    Connection& c = waiting_[fd];
    c.deadline = Clock::now() + 2s;
    if (got > 0) c.line.assign(buf, size_t(got));
    epoll_event event{EPOLLIN, {.fd = fd}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  void readMore(int fd) {
    char buf[4096];
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EAGAIN) return;
    if (got > 0 && !std::memchr(buf, '\n', size_t(got))) return;
    waiting_.erase(fd);  // closing the descriptor takes it out of the epoll set
    answer(fd);
  }

  static bool writeAllOf(int fd, const void* data, size_t size) {
    for (size_t done = 0; done < size;) {
      ssize_t n = ::write(fd, static_cast<const char*>(data) + done, size - done);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  static bool readAllOf(int fd, void* data, size_t size) {
    for (size_t done = 0; done < size;) {
      ssize_t n = ::read(fd, static_cast<char*>(data) + done, size - done);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  void acknowledge() {
    char ack = 1;
    if (::write(control_, &ack, 1) != 1) ::_exit(0);
  }
  // The next reply; the end of the control socket ends the server.
  void takeReply() {
    uint64_t size = 0;
    if (!readAllOf(control_, &size, sizeof size)) ::_exit(0);
    reply_.resize(size);
    if (!readAllOf(control_, reply_.data(), size)) ::_exit(0);
    acknowledge();
  }

  void answer(int fd) {
    const std::string& reply = reply_;
    size_t sent = 0;
    while (sent < reply.size()) {
      ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += size_t(n);
        continue;
      }
      pollfd p{fd, POLLOUT, 0};
      if (n == 0 || errno != EAGAIN || ::poll(&p, 1, 2000) != 1) break;
    }
    ::close(fd);
  }

  int control_;
  int listener_ = -1;
  int epoll_ = -1;
  std::string reply_;
  std::unordered_map<int, Connection> waiting_;
};

// Starts the reference server in a child process; the control socket to it, or -1. Called while
// this process has one thread, so that the child may go on as it likes.
int startReference(const std::string& path) {
  int control[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(control[0]);
    ReferenceServer(path, control[1]).run();
  }
  ::close(control[1]);
  char ready;
  if (::read(control[0], &ready, 1) != 1) return -1;
  return control[0];
}

// One client's loop for a slice: connect, send, read the reply to its end, close.
struct Tally {
  long done = 0;
  long failed = 0;
};

Tally clientLoop(const std::string& path, Clock::time_point end) {
  Tally t;
  std::vector<char> buf(1 << 16);
  std::string reply;
  while (Clock::now() < end) {
    int fd = connectTo(path);
    if (fd < 0) {
      ++t.failed;
      continue;
    }
    ::send(fd, kListLine, std::strlen(kListLine), MSG_NOSIGNAL);
    reply.clear();
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) reply.append(buf.data(), size_t(n));
    ::close(fd);
    if (reply.find("\"ok\":true") != std::string::npos && reply.back() == '\n')
      ++t.done;
    else
      ++t.failed;
  }
  return t;
}

// Holds one silent connection to each path for as long as it runs, opening a new one whenever a
// server drops it.
class IdleClients {
 public:
  explicit IdleClients(std::vector<std::string> paths) : paths_(std::move(paths)) {
    thread_ = std::thread([this] {
      std::vector<pollfd> fds;
      for (const auto& path : paths_) fds.push_back({connectTo(path), POLLIN, 0});
      while (!stop_) {
        ::poll(fds.data(), fds.size(), 50);
        for (size_t i = 0; i < fds.size(); ++i) {
          // It never sends, so anything it can read means the server has given up on it.
          if (fds[i].fd >= 0 && !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          if (fds[i].fd >= 0) ::close(fds[i].fd);
          fds[i].fd = connectTo(paths_[i]);
        }
      }
      for (auto& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    });
  }
  ~IdleClients() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::vector<std::string> paths_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Row {
  double daemon = 0, reference = 0, ratio = 0;  // requests/s; medians over the rounds
  long failed[2] = {0, 0};
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs in a child of the console user: kRounds rounds, each a slice on both servers, the first
// one alternating. Returns "daemonRate referenceRate" per round, then the failure counts.
std::string measure(const std::string& daemonPath, const std::string& refPath, int clients,
                    bool idle) {
  std::unique_ptr<IdleClients> silent;
  if (idle) {
    silent = std::make_unique<IdleClients>(std::vector{daemonPath, refPath});
    std::this_thread::sleep_for(100ms);
  }
  const std::string* paths[2] = {&daemonPath, &refPath};
  std::ostringstream out;
  long failed[2] = {0, 0};
  for (int round = 0; round < kRounds; ++round) {
    double rate[2];
    for (int k = 0; k < 2; ++k) {
      int server = (round + k) % 2;
      auto end = Clock::now() + kSlice;
      std::vector<Tally> tallies(static_cast<size_t>(clients));
      std::vector<std::thread> threads;
      for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] { tallies[size_t(c)] = clientLoop(*paths[server], end); });
      for (auto& t : threads) t.join();
      long done = 0;
      for (const auto& t : tallies) done += t.done, failed[server] += t.failed;
      rate[server] = done / std::chrono::duration<double>(kSlice).count();
    }
    out << rate[0] << " " << rate[1] << " ";
  }
  out << failed[0] << " " << failed[1];
  return out.str();
}

Row runRow(const std::string& daemonPath, const std::string& refPath, int clients, bool idle) {
  std::istringstream in(
      runAs(kConsoleUid, [&] { return measure(daemonPath, refPath, clients, idle); }));
  Row row;
  std::vector<double> d, r, q;
  for (int i = 0; i < kRounds; ++i) {
    double a = 0, b = 0;
    in >> a >> b;
    d.push_back(a), r.push_back(b), q.push_back(b > 0 ? a / b : 0);
  }
  in >> row.failed[0] >> row.failed[1];
  row.daemon = median(d), row.reference = median(r), row.ratio = median(q);
  return row;
}

std::string vmIdOf(int i) {
  char id[64];
  std::snprintf(id, sizeof id, "2a7c9d10-5b7a-4c1d-9e0b-2a6f1c3d%04x", i);
  return id;
}

// Starts the sessions and connects an engine to each, held until `engines` goes. False when a
// start fails or the engines are not all connected within 30 s.
bool startSessions(std::unique_ptr<Engines>& engines) {
  std::vector<std::string> paths;
  for (int i = 0; i < kSessions; ++i) {
    Json reply = startSharedSession(vmIdOf(i), "02:00:00:00:01:01");
    if (!reply.value("ok", false)) {
      std::fprintf(stderr, "session %d did not start: %s\n", i, compactText(reply).c_str());
      return false;
    }
    paths.push_back(reply["socket"].get<std::string>());
  }
  engines = std::make_unique<Engines>(paths);
  if (eventually([] { return connectedSessions() == kSessions; }, 30s)) return true;
  std::fprintf(stderr, "only %d engines connected\n", connectedSessions());
  return false;
}

// The instruction count of the daemon since the counters were last zeroed, read from the dump
// that callgrind_control makes.
long long dumpInstructions(pid_t pid, const std::string& outPrefix, int dump) {
  std::string command = "callgrind_control -d " + std::to_string(pid) + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return -1;
  std::ifstream in(outPrefix + "." + std::to_string(dump));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("summary: ", 0) == 0 || line.rfind("totals: ", 0) == 0)
      return std::stoll(line.substr(line.find(' ') + 1));
  return -1;
}

// The dumps stay in keepDir when one is given, for callgrind_annotate.
int runCallgrind(const TempDir& dir, const std::string& keepDir) {
  std::string wrapper = dir / "daemon-under-callgrind";
  std::string out = (keepDir.empty() ? dir.path() : keepDir) + "/callgrind.out";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file=" << out
           << " --dump-instr=no --compress-strings=no " << daemonBinary() << "\n";
  }
  ::chmod(wrapper.c_str(), 0755);
  DaemonOptions options;
  options.binary = wrapper;
  auto daemon = DaemonProcess::start(options);
  if (!daemon || !daemon->waitForSocket(kClientSocket, 120s)) {
    std::fprintf(stderr, "daemon did not start under callgrind\n");
    return 1;
  }
  constexpr int kRequests = 200;
  std::printf("list, daemon instructions per request (callgrind, %d requests, one client)\n",
              kRequests);
  std::unique_ptr<Engines> engines;
  int dump = 0;
  for (int sessions : {0, kSessions}) {
    if (sessions > 0 && !startSessions(engines)) return 1;
    std::string reply = request(kList, kConsoleUid);
    std::system(
        ("callgrind_control -z " + std::to_string(daemon->pid()) + " >/dev/null 2>&1").c_str());
    long failed = 0;
    for (int i = 0; i < kRequests; ++i)
      failed += request(kList, kConsoleUid).find("\"ok\":true") == std::string::npos;
    long long instructions = dumpInstructions(daemon->pid(), out, ++dump);
    std::printf("  %3d sessions: %10.0f instructions per request, reply %zu bytes (failed: %ld)\n",
                sessions, double(instructions) / kRequests, reply.size() + 1, failed);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (!enterPrivateNamespaces(&why)) {
    std::printf("list throughput: skipped (%s)\n", why.c_str());
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  setConsoleUser(kConsoleUid);
  // A seat file as old as a real one: a fresh file is read on every request (see the console
  // user lookup), a settled one only when it changes.
  std::this_thread::sleep_for(2500ms);
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  if (argc > 1 && std::string(argv[1]) == "callgrind")
    return runCallgrind(dir, argc > 2 ? argv[2] : "");

  std::string refPath = dir / "reference.sock";
  int reference = startReference(refPath);
  if (reference < 0) {
    std::fprintf(stderr, "the reference server did not start\n");
    return 1;
  }
  auto daemon = DaemonProcess::start();
  if (!daemon || !daemon->waitForSocket(kClientSocket)) {
    std::fprintf(stderr, "daemon did not start\n");
    return 1;
  }

  std::printf(
      "list over the client socket: the daemon against a server that does the same steps\n"
      "and sends the same reply; medians of %d alternating %lld ms slices\n",
      kRounds, static_cast<long long>(kSlice.count()));
  std::printf("%8s %7s %4s %12s %12s %6s %9s %9s %7s %s\n", "sessions", "clients", "idle",
              "daemon/s", "reference/s", "ratio", "daemon us", "ref us", "bytes", "failed");
  std::unique_ptr<Engines> engines;
  for (int sessions : {0, kSessions}) {
    if (sessions > 0 && !startSessions(engines)) return 1;
    // One row first, not shown: in its first seconds after a start the daemon is slower than it
    // will be (the first row at 0 sessions ran 0.77 of the reference, the same row again right
    // after it 1.08).
    if (!ReferenceServer::setReply(reference, request(kList, kConsoleUid) + "\n")) return 1;
    runRow(kClientSocket, refPath, 1, false);
    for (int clients : {1, 4}) {
      for (bool idle : {false, true}) {
        std::string reply = request(kList, kConsoleUid) + "\n";
        if (!ReferenceServer::setReply(reference, reply)) {
          std::fprintf(stderr, "the reference server ended\n");
          return 1;
        }
        Row row = runRow(kClientSocket, refPath, clients, idle);
        std::printf("%8d %7d %4s %12.0f %12.0f %6.2f %9.1f %9.1f %7zu %ld/%ld\n", sessions, clients,
                    idle ? "yes" : "no", row.daemon, row.reference, row.ratio,
                    row.daemon > 0 ? 1e6 / row.daemon : 0.0,
                    row.reference > 0 ? 1e6 / row.reference : 0.0, reply.size(), row.failed[0],
                    row.failed[1]);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
