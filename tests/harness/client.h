#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/unix_socket.h"

namespace tavik::testing {

inline constexpr const char* kClientSocket = "/var/run/tavik-usb-helper.sock";

// Runs fn in a forked child as the given user (and group; uid 0 stays root) and returns the text
// it produced. The child is always reaped.
std::string runAs(uid_t uid, const std::function<std::string()>& fn);

// Reads until end of stream (a reset after the reply counts as end of stream: Linux reports
// unread request bytes that way) or the timeout.
std::string readToEnd(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct Exchange {
  std::string reply;  // every byte the daemon sent before the end of stream
  std::chrono::milliseconds elapsed{0};
};

// Connects as uid, sends the bytes (as they are: add the line feed yourself), optionally shuts
// down the sending side, and reads until end of stream.
Exchange sendAndRead(uid_t uid, const std::string& bytes, const std::string& path = kClientSocket,
                     bool halfClose = false);

// One request line as the console user; the reply without its line feed.
std::string request(const std::string& json, uid_t uid, const std::string& path = kClientSocket);

// One line to a socket as this process's user, the sending side shut down after it; every byte
// that comes back before the end of stream.
std::string exchangeLine(const std::string& path, const std::string& line);

// Waits, generously, until the condition holds; false at the timeout.
template <typename Fn>
bool eventually(Fn condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tavik::testing
