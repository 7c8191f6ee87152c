#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "os/stop_signals.h"

namespace tavik::os {
namespace {

int pipeEnds[2] = {-1, -1};

void onStopSignal(int signal) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(signal);
  // Non-blocking: a pipe full of earlier signals loses this one, which says nothing new.
  [[maybe_unused]] ssize_t n = ::write(pipeEnds[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool catchStopSignals() {
  if (pipeEnds[0] < 0 && ::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

std::optional<int> waitForStopSignal(std::optional<std::chrono::milliseconds> timeout) {
  auto end = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int wait = -1;
    if (timeout) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    pollfd readable{pipeEnds[0], POLLIN, 0};
    int ready = ::poll(&readable, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    unsigned char byte = 0;
    // Two threads may wait; the one that loses the byte waits on.
    if (::read(pipeEnds[0], &byte, 1) == 1) return byte;
    if (timeout && std::chrono::steady_clock::now() >= end) return std::nullopt;
  }
}

}  // namespace tavik::os
