// "list" requests per second from one client over the real socket to the real daemon, against a
// reference server in this program that does the least the protocol allows (accept, read one
// line, write a fixed reply, close). Prints both rates and their ratio.
//
// As root it runs inside private namespaces with a console user published as logind does, like
// the process-level tests; as another user the daemon runs as that user on a socket of its own.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "harness/client.h"
#include "harness/daemon_process.h"
#include "harness/namespaces.h"

namespace {

using namespace std::chrono_literals;
using namespace tavik::testing;

constexpr auto kRunTime = 3s;

// The client loop: connect, send, read the reply to the end, close; as many times as fit in
// the slice. Returns the count of good replies and of failures.
std::pair<long, long> clientSlice(const std::string& path, std::chrono::milliseconds slice) {
  const std::string line = "{\"v\":1,\"op\":\"list\"}\n";
  long done = 0, failed = 0;
  auto end = std::chrono::steady_clock::now() + slice;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    int fd = connectTo(path);
    if (fd < 0) {
      ++failed;
      continue;
    }
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string reply;
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (reply.find("\"ok\":true") != std::string::npos)
      ++done;
    else
      ++failed;
  }
  return {done, failed};
}

// Alternates short slices against the two servers, so that a change in the machine's load
// falls on both alike. "daemonRate referenceRate daemonFailed referenceFailed".
std::string clientRun(const std::string& daemonPath, const std::string& refPath) {
  constexpr auto kSlice = 250ms;
  constexpr int kSlices = kRunTime / kSlice;
  long d = 0, df = 0, r = 0, rf = 0;
  for (int i = 0; i < kSlices; ++i) {
    auto [a, af] = clientSlice(daemonPath, kSlice);
    auto [b, bf] = clientSlice(refPath, kSlice);
    d += a, df += af, r += b, rf += bf;
  }
  double seconds = std::chrono::duration<double>(kRunTime).count();
  return std::to_string(d / seconds) + " " + std::to_string(r / seconds) + " " +
         std::to_string(df) + " " + std::to_string(rf);
}

// The reference: accept, read up to the line feed, write a fixed reply, close.
void referenceServer(int listener) {
  const char reply[] = "{\"ok\":true}\n";
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && !std::memchr(buf, '\n', size_t(n))) {
    }
    ::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(fd);
  }
}

}  // namespace

int main() {
  std::string why;
  bool root = enterPrivateNamespaces(&why);
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  uid_t client = root ? kConsoleUid : ::getuid();
  DaemonOptions options;
  std::string daemonPath = kClientSocket;
  if (root) {
    setConsoleUser(kConsoleUid);
    // A seat file as old as a real one: a fresh file is read on every request (see the
    // console user lookup), a settled one only when it changes.
    std::this_thread::sleep_for(2500ms);
  } else {
    daemonPath = dir / "daemon.sock";
    options.env = {"TAVIK_USB_HELPER_SOCKET=" + daemonPath};
  }
  auto daemon = DaemonProcess::start(options);
  if (!daemon || !daemon->waitForSocket(daemonPath)) {
    std::fprintf(stderr, "daemon did not start\n");
    return 1;
  }

  std::string refPath = dir / "reference.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, refPath.c_str(), sizeof address.sun_path - 1);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::chmod(refPath.c_str(), 0666);
  ::listen(listener, 8);

  std::thread([listener] { referenceServer(listener); }).detach();
  std::string run = runAs(client, [&] { return clientRun(daemonPath, refPath); });
  double daemonRate = 0, refRate = 0;
  long daemonFailed = 0, refFailed = 0;
  std::sscanf(run.c_str(), "%lf %lf %ld %ld", &daemonRate, &refRate, &daemonFailed, &refFailed);

  std::printf("list over the client socket (%s, one client, %lld s on each, interleaved)\n",
              root ? "root daemon in private namespaces" : "daemon as this user",
              static_cast<long long>(kRunTime.count()));
  std::printf("  daemon     %10.0f requests/s  (failed: %ld)\n", daemonRate, daemonFailed);
  std::printf("  reference  %10.0f requests/s  (failed: %ld)\n", refRate, refFailed);
  std::printf("  ratio      %10.2f\n", refRate > 0 ? daemonRate / refRate : 0.0);
  return 0;
}
