/*
 * Talks to the daemon's sockets under a chosen user id and hands back what came in reply.
 * request() adds a line feed and goes through sendAndRead(), which does its work in a child forked
 * by runAs() and gets time and reply back as one string over a pipe. exchangeLine() connects from
 * the calling process instead. Both paths read with readToEnd().
 */
#include "harness/client.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavik::testing {

std::string runAs(uid_t uid, const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Groups go first and the user id last, because after setuid the process may no longer change
    // its groups; a failure ends the child with empty output.
    if (uid != 0) {
      ::setgroups(0, nullptr);
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    }
    // This runs in the child's copy of memory: changes to captured variables are lost, and only
    // the returned string reaches the caller.
    std::string out = fn();
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buf[65536];
  ssize_t n;
  // Ends once every write end is closed, which is why the parent closes its own first; after a
  // failed fork that gives an empty result at once.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) result.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Reaped only after the pipe is drained, since a child with more output than the pipe holds
  // would otherwise block forever.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return result;
}

std::string readToEnd(int fd, std::chrono::milliseconds timeout) {
  std::string data;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    // Recomputed each round, so data arriving in small pieces cannot extend the total timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of stream, or ECONNRESET after the reply
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Exchange sendAndRead(uid_t uid, const std::string& bytes, const std::string& path, bool halfClose) {
  std::string out = runAs(uid, [&] {
    auto start = std::chrono::steady_clock::now();
    int fd = connectTo(path);
    if (fd < 0) return std::string("E");
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (halfClose) ::shutdown(fd, SHUT_WR);
    std::string reply = readToEnd(fd);
    ::close(fd);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // The reply may hold spaces itself, so the parent splits at the first one: "12 a b" gives 12
    // ms and "a b". The "E" of a failed connect has none.
    return std::to_string(ms.count()) + " " + reply;
  });
  Exchange result;
  size_t space = out.find(' ');
  if (space == std::string::npos) {
    result.reply = "<could not connect>";
    return result;
  }
  result.elapsed = std::chrono::milliseconds(std::stoll(out.substr(0, space)));
  result.reply = out.substr(space + 1);
  return result;
}

std::string request(const std::string& json, uid_t uid, const std::string& path) {
  std::string reply = sendAndRead(uid, json + "\n", path).reply;
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return reply;
}

// An empty result means either that the connect failed or that nothing came back.
std::string exchangeLine(const std::string& path, const std::string& line) {
  int fd = connectTo(path);
  if (fd < 0) return {};
  std::string bytes = line + "\n";
  (void)!::write(fd, bytes.data(), bytes.size());
  ::shutdown(fd, SHUT_WR);
  std::string reply = readToEnd(fd);
  ::close(fd);
  return reply;
}

}  // namespace tavik::testing
