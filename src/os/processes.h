#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavik::os {

// One process, pinned when it was opened: the handle keeps naming it, and never another process
// that is given its pid later. Released when it goes.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // Sends a signal (0 only asks whether the process is still there, as an unreaped zombie is).
  // 0 on success, else the errno; ESRCH once the process is gone.
  virtual int signal(int signal) = 0;
  // The executable path of the process while it is still the pinned one; nothing otherwise.
  virtual std::optional<std::string> executablePath() = 0;
};

// The processes of the system, as far as the caller may see them.
class ProcessOperations {
 public:
  virtual ~ProcessOperations() = default;
  // Every pid, in the order the system lists them; empty when the list cannot be read.
  virtual std::vector<int> listPids() = 0;
  // The effective user id of a process; nothing when it cannot be read.
  virtual std::optional<uint32_t> effectiveUid(int pid) = 0;
  // The path of a process's executable, or, when that cannot be read, the path with which the
  // process was executed; nothing when neither is known. At most 4095 bytes.
  virtual std::optional<std::string> executablePath(int pid) = 0;
  // Pins a process; nothing when it is gone or cannot be pinned.
  virtual std::unique_ptr<ProcessHandle> open(int pid) = 0;
  virtual int ownPid() = 0;
  virtual uint32_t ownEffectiveUid() = 0;
  // Blocks the calling thread.
  virtual void sleep(std::chrono::microseconds duration) = 0;
};

// The processes behind /proc.
std::unique_ptr<ProcessOperations> makeProcProcessOperations();

// Passes every call on to another implementation, so that a test can override just one.
class ForwardingProcessOperations : public ProcessOperations {
 public:
  explicit ForwardingProcessOperations(ProcessOperations& target) : target_(target) {}
  std::vector<int> listPids() override { return target_.listPids(); }
  std::optional<uint32_t> effectiveUid(int pid) override { return target_.effectiveUid(pid); }
  std::optional<std::string> executablePath(int pid) override {
    return target_.executablePath(pid);
  }
  std::unique_ptr<ProcessHandle> open(int pid) override { return target_.open(pid); }
  int ownPid() override { return target_.ownPid(); }
  uint32_t ownEffectiveUid() override { return target_.ownEffectiveUid(); }
  void sleep(std::chrono::microseconds duration) override { target_.sleep(duration); }

 private:
  ProcessOperations& target_;
};

// Only the path with which a process was executed (the exec fallback of executablePath), for
// tests of that fallback itself.
std::optional<std::string> execPathOfProcess(int pid);

}  // namespace tavik::os
