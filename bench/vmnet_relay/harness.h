#pragma once

// What every part of the relay benchmark shares: its figures and how they are printed against
// their reference, the CPU accounting that tells the daemon's time from the bench's own threads,
// and the engine's side of a session (frames, sends, drains, pacing).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavik::vmnet::bench {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr int kFloodRuns = 3;
constexpr int kMaxSessions = 8;
constexpr int kFloodWriters = 4;
// The name of the threads that start sessions, and so of the engine connection threads they
// start: what the CPU count takes as the daemon's, with the session queues.
constexpr const char* kDaemonThread = "bench.daemon";

struct Figure {
  double framesPerSecond = 0;
  double gbits = 0;
  uint64_t dropped = 0;         // by the daemon
  uint64_t droppedBefore = 0;   // by the interface, never read by the daemon
  double cpuNsPerFrame = 0;     // the daemon's, where measured
  double offeredPerSecond = 0;  // frames the network offered all sessions together, in a flood
};

Figure figure(uint64_t frames, size_t size, Clock::duration took);
Figure median(std::vector<Figure> runs);
// Live traffic, paced: `rate` frames a second for `length`, one at a time. The figures are the
// frames moved and the CPU time per frame of the relay under test: the daemon's, or that of a
// reference's own threads.
Figure pacedFigure(uint64_t frames, size_t size, Clock::duration took, uint64_t cpuNs);
// Frames for a run of one session at that frame size.
uint64_t framesFor(size_t size);

// ---- CPU accounting

void nameThread(const char* name);
uint64_t threadCpuNs();
// The CPU time of the whole process, io_uring's worker threads included.
uint64_t processCpuNs();

// Held by every thread the bench starts for itself: its CPU time is not the daemon's.
struct BenchThread {
  explicit BenchThread(const char* name);
  ~BenchThread();
};

// A thread of the bench's own, named `name` until its work is done.
template <typename Fn>
std::thread benchThread(const char* name, Fn work) {
  return std::thread([name, work = std::move(work)]() mutable {
    BenchThread self(name);
    work();
  });
}

// The CPU time of the daemon so far, in nanoseconds: that of the whole process (the worker pool,
// the reactor, the engine connection threads, threads that have ended too) less the bench's own
// threads, the running ones by their names and the ended ones by what they counted at their end.
uint64_t daemonCpuNs();

// The CPU time of the calling thread from its construction until stop(), added to `total`.
struct ThreadCpu {
  std::atomic<uint64_t>& total;
  uint64_t start = threadCpuNs();
  explicit ThreadCpu(std::atomic<uint64_t>& t) : total(t) {}
  ~ThreadCpu() { total += threadCpuNs() - start; }
};

// ---- The engine's side

std::vector<uint8_t> testFrame(size_t size, uint8_t source);
void setBuffers(int fd);
void waitFor(int fd, short events, int timeoutMs);
// Writes all of it to a non-blocking socket, waiting for room; false once the socket fails.
bool writeAll(int fd, const uint8_t* data, size_t n);
// A connected pair of non-blocking stream sockets with large buffers.
std::pair<int, int> socketPair();

// How an engine sends: 64-frame blocks in one write, or as QEMU does, a writev per frame.
enum class EngineStyle { kBlocks, kWritevPerFrame };
void engineSend(int fd, size_t size, uint64_t frames, EngineStyle style);

// The engine's side of the to-guest direction: reads everything in large pieces until `bytes`
// have come or nothing came for a while (or `stop` is set); the time is that of the last byte.
// It waits in a poll when nothing is there, as engines do; a spinning one never sleeps, so no
// write of the relay has to wake it.
struct DrainResult {
  uint64_t bytes = 0;
  Clock::time_point last;
};
enum class DrainStyle { kPoll, kSpin };
DrainResult drain(int fd, uint64_t bytes, const std::atomic<bool>* stop = nullptr,
                  DrainStyle style = DrainStyle::kPoll);

// Calls send() `rate` times a second, one call at a time, until `stop`; the frames it sent. It
// spins between calls: a sleeping pacer could not keep 200 k calls a second.
template <typename Send>
uint64_t paced(double rate, const std::atomic<bool>& stop, Send send) {
  auto start = Clock::now();
  uint64_t sent = 0;
  while (!stop) {
    auto due = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(static_cast<double>(sent) / rate));
    while (Clock::now() < due && !stop) {
    }
    if (!send()) break;
    ++sent;
  }
  return sent;
}

// Sends `rate` engine frames a second into the socket, each with a writev of its own, as QEMU
// does, until `stop`.
uint64_t pacedEngineSend(int fd, size_t size, double rate, const std::atomic<bool>& stop);

// ---- Printing

void header(const char* title);
void row(const std::string& name, const Figure& f, const Figure* reference = nullptr);

// With a row filter (-r TEXT), only the rows whose names hold TEXT run, with their reference.
extern std::string rowFilter;

// Runs the reference (the first row) and the others in turn, `times` times; prints the medians,
// the others as ratios of the reference.
std::vector<Figure> compare(
    const std::vector<std::pair<std::string, std::function<Figure()>>>& rows, int times = kRuns);
// Paced rows: the two references first, then the relays, each row's CPU per frame against both.
void pacedCompare(const std::vector<std::pair<std::string, std::function<Figure()>>>& rows);

}  // namespace tavik::vmnet::bench
