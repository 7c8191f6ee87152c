#include "harness/engines.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "harness/namespaces.h"
#include "support/unix_socket.h"

namespace tavik::testing {
namespace {

// One engine frame: a 4-byte length and a 60-byte broadcast of a local experimental EtherType.
std::string engineFrame() {
  std::string frame(4 + 60, '\0');
  frame[3] = 60;
  std::memset(frame.data() + 4, 0xff, 6);  // broadcast: the bridge floods it to every port
  frame[4 + 6] = 0x02;                     // a valid source address, or the bridge drops it
  frame[4 + 11] = 0x07;
  frame[16] = static_cast<char>(0x88);
  frame[17] = static_cast<char>(0xb5);
  return frame;
}

// The child: commands are 's' with a frame count byte, 'd', 'x' with a connection number byte,
// and 'q'; each is answered with its first byte once done.
[[noreturn]] void serve(const std::vector<std::string>& paths, int in, int out) {
  std::vector<int> fds;
  for (const auto& path : paths) fds.push_back(connectTo(path));
  (void)!::write(out, "c", 1);
  std::string frame = engineFrame();
  std::vector<char> sink(1 << 16);
  auto closeOne = [&](size_t i) {
    if (i < fds.size() && fds[i] >= 0) ::close(fds[i]);
    if (i < fds.size()) fds[i] = -1;
  };
  char c;
  unsigned char n;
  while (::read(in, &c, 1) == 1) {
    if (c == 's' && ::read(in, &n, 1) == 1) {
      for (int fd : fds)
        for (int i = 0; fd >= 0 && i < n; ++i) (void)!::write(fd, frame.data(), frame.size());
    } else if (c == 'd') {
      for (int fd : fds) {
        if (fd < 0) continue;
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        while (::read(fd, sink.data(), sink.size()) > 0) {
        }
      }
    } else if (c == 'x' && ::read(in, &n, 1) == 1) {
      closeOne(n);
    } else if (c == 'q') {
      for (size_t i = 0; i < fds.size(); ++i) closeOne(i);
    }
    (void)!::write(out, &c, 1);
  }
  ::_exit(0);
}

}  // namespace

ConsoleChild startConsoleChild(const std::function<void(int in, int out)>& serve) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) return {};
  if (::pipe2(up, O_CLOEXEC) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    return {};
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    ::setgroups(0, nullptr);
    if (::setgid(kConsoleUid) != 0 || ::setuid(kConsoleUid) != 0) ::_exit(126);
    serve(down[0], up[1]);
    ::_exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  if (pid < 0) {
    ::close(down[1]);
    ::close(up[0]);
    return {};
  }
  return {pid, down[1], up[0]};
}

Engines::Engines(const std::vector<std::string>& socketPaths) {
  ConsoleChild child =
      startConsoleChild([&socketPaths](int in, int out) { serve(socketPaths, in, out); });
  pid_ = child.pid;
  command_ = child.command;
  done_ = child.done;
  command("");  // connected
}

Engines::~Engines() {
  if (command_ >= 0) ::close(command_);
  if (done_ >= 0) ::close(done_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

bool Engines::send(int frames) {
  return command(std::string{'s', static_cast<char>(frames)});
}
bool Engines::drain() {
  return command("d");
}
bool Engines::close(int n) {
  return command(std::string{'x', static_cast<char>(n)});
}
bool Engines::closeAll() {
  return command("q");
}

bool Engines::command(const std::string& bytes) {
  if (!bytes.empty() &&
      ::write(command_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    return false;
  pollfd p{done_, POLLIN, 0};
  char c;
  return ::poll(&p, 1, 60'000) == 1 && ::read(done_, &c, 1) == 1;
}

}  // namespace tavik::testing
