#include "vmnet_relay/harness.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "vmnet/engine_frame.h"

using namespace std::chrono_literals;

namespace tavik::vmnet::bench {

namespace {

// The CPU time of the bench's own threads (engines, writers, the main thread) that have ended.
std::atomic<uint64_t> benchThreadsEndedNs{0};

bool isBenchThread(const std::string& name) {
  return name.rfind("bench.", 0) == 0 && name != kDaemonThread;
}

// 64 engine frames back to back: what an engine that batches writes in one go.
std::vector<uint8_t> engineBlock(size_t size) {
  std::vector<uint8_t> bytes;
  auto frame = testFrame(size, 1);
  for (int i = 0; i < 64; ++i) {
    auto f = framedCopy(frame.data(), size);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  return bytes;
}

}  // namespace

Figure figure(uint64_t frames, size_t size, Clock::duration took) {
  double s = std::max(std::chrono::duration<double>(took).count(), 1e-9);
  return {frames / s, frames * size * 8 / s / 1e9};
}

Figure median(std::vector<Figure> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Figure& a, const Figure& b) { return a.framesPerSecond < b.framesPerSecond; });
  return runs[runs.size() / 2];
}

Figure pacedFigure(uint64_t frames, size_t size, Clock::duration took, uint64_t cpuNs) {
  Figure f = figure(frames, size, took);
  f.cpuNsPerFrame = static_cast<double>(cpuNs) / static_cast<double>(std::max<uint64_t>(frames, 1));
  return f;
}

uint64_t framesFor(size_t size) {
  return size == 64 ? 200'000 : 60'000;
}

void nameThread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

uint64_t threadCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t processCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

BenchThread::BenchThread(const char* name) {
  nameThread(name);
}

BenchThread::~BenchThread() {
  benchThreadsEndedNs += threadCpuNs();
}

uint64_t daemonCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  uint64_t total =
      static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
  uint64_t bench = benchThreadsEndedNs.load();
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (!isBenchThread(name)) continue;
    uint64_t ns = 0;
    std::ifstream(task.path() / "schedstat") >> ns;
    bench += ns;
  }
  return total > bench ? total - bench : 0;
}

std::vector<uint8_t> testFrame(size_t size, uint8_t source) {
  std::vector<uint8_t> f(size, 0x5a);
  const uint8_t head[14] = {0xff, 0xff, 0xff, 0xff, 0xff,   0xff, 0x02,
                            0,    0,    0,    0,    source, 0x88, 0xb5};
  std::memcpy(f.data(), head, std::min(size, sizeof head));
  return f;
}

void setBuffers(int fd) {
  int big = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
}

void waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  ::poll(&p, 1, timeoutMs);
}

// Writes all of it to a non-blocking socket, waiting for room; false once the socket fails.
bool writeAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w > 0) {
      data += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EAGAIN) {
      waitFor(fd, POLLOUT, 1000);
    } else if (w < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Sends `frames` engine frames (a multiple of 64) until done or the socket fails.
void engineSend(int fd, size_t size, uint64_t frames, EngineStyle style) {
  if (style == EngineStyle::kBlocks) {
    auto block = engineBlock(size);
    for (uint64_t sent = 0; sent < frames; sent += 64)
      if (!writeAll(fd, block.data(), block.size())) return;
    return;
  }
  auto frame = testFrame(size, 1);
  uint8_t header[kLengthBytes];
  encodeLength(static_cast<uint32_t>(size), header);
  for (uint64_t sent = 0; sent < frames; ++sent) {
    iovec parts[2] = {{header, kLengthBytes}, {frame.data(), size}};
    ssize_t n;
    while ((n = ::writev(fd, parts, 2)) < 0 && (errno == EAGAIN || errno == EINTR))
      waitFor(fd, POLLOUT, 1000);
    if (n < 0) return;
    size_t done = static_cast<size_t>(n);
    if (done < kLengthBytes + size) {
      auto copy = framedCopy(frame.data(), size);
      if (!writeAll(fd, copy.data() + done, copy.size() - done)) return;
    }
  }
}

DrainResult drain(int fd, uint64_t bytes, const std::atomic<bool>* stop, DrainStyle style) {
  std::vector<char> buf(1 << 20);
  DrainResult r;
  r.last = Clock::now();
  while (r.bytes < bytes && !(stop && *stop)) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      r.bytes += static_cast<uint64_t>(n);
      r.last = Clock::now();
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    } else if (Clock::now() - r.last > 300ms) {
      break;
    } else if (style == DrainStyle::kPoll) {
      waitFor(fd, POLLIN, 5);
    }
  }
  return r;
}

std::pair<int, int> socketPair() {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
  setBuffers(fds[0]);
  setBuffers(fds[1]);
  return {fds[0], fds[1]};
}

uint64_t pacedEngineSend(int fd, size_t size, double rate, const std::atomic<bool>& stop) {
  auto frame = framedCopy(testFrame(size, 7).data(), size);
  return paced(rate, stop, [&] { return writeAll(fd, frame.data(), frame.size()); });
}

void header(const char* title) {
  std::printf("\n%-46s %11s %7s %7s %9s %10s %10s %11s %8s\n", title, "frames/s", "Gbit/s",
              "of ref", "ns cpu/f", "dropped", "if dropped", "offered/s", "of offer");
}

void row(const std::string& name, const Figure& f, const Figure* reference) {
  std::printf("%-46s %11.0f %7.2f", name.c_str(), f.framesPerSecond, f.gbits);
  if (reference) {
    std::printf(" %7.2f", f.framesPerSecond / reference->framesPerSecond);
  } else {
    std::printf(" %7s", "ref");
  }
  if (f.cpuNsPerFrame > 0) {
    std::printf(" %9.0f", f.cpuNsPerFrame);
  } else {
    std::printf(" %9s", "");
  }
  if (f.dropped || f.droppedBefore || f.offeredPerSecond > 0) {
    std::printf(" %10llu %10llu", static_cast<unsigned long long>(f.dropped),
                static_cast<unsigned long long>(f.droppedBefore));
  }
  if (f.offeredPerSecond > 0)
    std::printf(" %11.0f %8.2f", f.offeredPerSecond, f.framesPerSecond / f.offeredPerSecond);
  std::printf("\n");
  std::fflush(stdout);
}

std::string rowFilter;

std::vector<Figure> compare(
    const std::vector<std::pair<std::string, std::function<Figure()>>>& rows, int times) {
  auto chosen = [&](size_t r) {
    return r == 0 || rowFilter.empty() || rows[r].first.find(rowFilter) != std::string::npos;
  };
  std::vector<std::vector<Figure>> runs(rows.size());
  for (int i = 0; i < times; ++i)
    for (size_t r = 0; r < rows.size(); ++r)
      if (chosen(r)) runs[r].push_back(rows[r].second());
  std::vector<Figure> medians;
  for (auto& r : runs) medians.push_back(r.empty() ? Figure{} : median(r));
  for (size_t r = 0; r < rows.size(); ++r)
    if (chosen(r)) row(rows[r].first, medians[r], r ? &medians[0] : nullptr);
  return medians;
}

void pacedCompare(const std::vector<std::pair<std::string, std::function<Figure()>>>& rows) {
  std::vector<std::vector<Figure>> runs(rows.size());
  for (int i = 0; i < kFloodRuns; ++i)
    for (size_t r = 0; r < rows.size(); ++r)
      if (r < 2 || rowFilter.empty() || rows[r].first.find(rowFilter) != std::string::npos)
        runs[r].push_back(rows[r].second());
  // The median of CPU per frame, which is what these rows are for.
  auto cpuMedian = [](std::vector<Figure> r) {
    std::sort(r.begin(), r.end(),
              [](const Figure& a, const Figure& b) { return a.cpuNsPerFrame < b.cpuNsPerFrame; });
    return r[r.size() / 2];
  };
  Figure raw = cpuMedian(runs[0]), simple = cpuMedian(runs[1]);
  for (size_t r = 0; r < rows.size(); ++r) {
    if (runs[r].empty()) continue;
    Figure f = cpuMedian(runs[r]);
    std::printf("%-46s %11.0f %9.0f %8.2f %8.2f %10llu\n", rows[r].first.c_str(), f.framesPerSecond,
                f.cpuNsPerFrame, f.cpuNsPerFrame / raw.cpuNsPerFrame,
                f.cpuNsPerFrame / simple.cpuNsPerFrame, static_cast<unsigned long long>(f.dropped));
  }
  std::fflush(stdout);
}

}  // namespace tavik::vmnet::bench
