#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

#include "os/process_info.h"

namespace tavik::os {

std::string ownExecutablePath() {
  std::array<char, 4096> path{};
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return {};
  return std::string(path.data(), static_cast<size_t>(n));
}

std::optional<uint32_t> peerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return cred.uid;
}

int32_t peerProcessId(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return 0;
  return cred.pid;
}

int32_t currentProcessId() {
  return static_cast<int32_t>(::getpid());
}

namespace {

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool parseUnsigned(std::string_view text, uint64_t* value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The boot time, "btime" of /proc/stat, in seconds since the epoch; 0 when unreadable.
uint64_t bootTime() {
  std::istringstream stat(readWhole("/proc/stat"));
  std::string line;
  while (std::getline(stat, line)) {
    uint64_t seconds = 0;
    if (line.starts_with("btime ") && parseUnsigned(std::string_view(line).substr(6), &seconds)) {
      return seconds;
    }
  }
  return 0;
}

}  // namespace

namespace {

// The number-th number (from 0) after "Key:" in /proc/PID/status; none when absent.
std::optional<uint64_t> statusNumber(int32_t pid, std::string_view key, int number = 0) {
  if (pid <= 0) return std::nullopt;
  std::istringstream status(readWhole("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::istringstream fields(line.substr(key.size() + 1));
    std::string field;
    for (int i = 0; i <= number; ++i) {
      if (!(fields >> field)) return std::nullopt;
    }
    uint64_t value = 0;
    if (parseUnsigned(field, &value)) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

int32_t parentProcessId(int32_t pid) {
  auto parent = statusNumber(pid, "PPid");
  return parent ? static_cast<int32_t>(*parent) : 0;
}

std::optional<uint32_t> processUid(int32_t pid) {
  // Real, effective, saved and file system uid: one user only if they are all the same.
  std::optional<uint64_t> first = statusNumber(pid, "Uid");
  for (int i = 1; first && i < 4; ++i) {
    if (statusNumber(pid, "Uid", i) != first) return std::nullopt;
  }
  if (!first) return std::nullopt;
  return static_cast<uint32_t>(*first);
}

uint64_t processStartTime(int32_t pid) {
  if (pid <= 0) return 0;
  std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold blanks and parentheses; the fields after the last
  // closing one are plain. Field 22, the start time in clock ticks after boot, is the 20th of them.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int n = 3; n <= 22; ++n) {
    if (!(fields >> field)) return 0;
  }
  uint64_t ticks = 0;
  long perSecond = ::sysconf(_SC_CLK_TCK);
  uint64_t boot = bootTime();
  if (!parseUnsigned(field, &ticks) || perSecond <= 0 || boot == 0) return 0;
  auto hz = static_cast<uint64_t>(perSecond);
  return boot * 1'000'000 + ticks / hz * 1'000'000 + ticks % hz * 1'000'000 / hz;
}

}  // namespace tavik::os
