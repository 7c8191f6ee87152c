#pragma once

#include <signal.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/processes.h"

namespace tavik::os {

// One scripted process of FakeProcessOperations.
struct FakeProcess {
  enum class Reaction { kEnds, kIgnores, kRunsAnotherProgram };

  uint32_t uid = 0;
  std::optional<std::string> path;  // nothing: the path cannot be read
  Reaction onTerm = Reaction::kEnds;
  Reaction onKill = Reaction::kEnds;
  std::string otherProgram = "/usr/bin/other";  // the path after kRunsAnotherProgram
  int termErrno = 0;                            // SIGTERM fails with this errno when not 0
  int killErrno = 0;
  int probesBeforeGone = 0;  // once ending, this many probes still find it there

  bool ending = false;
  bool gone = false;
};

// A process table for tests: processes are listed in pid order, every signal and sleep is
// recorded ("signal 42 15", "sleep 100000"), and sleeps return at once.
class FakeProcessOperations : public ProcessOperations {
 public:
  std::map<int, FakeProcess> processes;
  bool listReadable = true;
  int self = 4000;
  uint32_t selfUid = 0;
  std::vector<std::string> calls;

  std::vector<int> listPids() override {
    std::vector<int> pids;
    if (!listReadable) return pids;
    for (const auto& [pid, p] : processes) pids.push_back(pid);
    return pids;
  }
  std::optional<uint32_t> effectiveUid(int pid) override {
    auto* p = find(pid);
    if (!p) return std::nullopt;
    return p->uid;
  }
  std::optional<std::string> executablePath(int pid) override {
    auto* p = find(pid);
    if (!p) return std::nullopt;
    return p->path;
  }
  std::unique_ptr<ProcessHandle> open(int pid) override {
    if (!find(pid)) return nullptr;
    return std::make_unique<Handle>(*this, pid);
  }
  int ownPid() override { return self; }
  uint32_t ownEffectiveUid() override { return selfUid; }
  void sleep(std::chrono::microseconds duration) override {
    calls.push_back("sleep " + std::to_string(duration.count()));
  }

  // The signals sent, as "pid signal" texts, in order.
  std::vector<std::string> signals() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.rfind("signal ", 0) == 0) out.push_back(c.substr(7));
    }
    return out;
  }

 private:
  FakeProcess* find(int pid) {
    auto it = processes.find(pid);
    return it == processes.end() || it->second.gone ? nullptr : &it->second;
  }

  int deliver(int pid, int sig) {
    calls.push_back("signal " + std::to_string(pid) + " " + std::to_string(sig));
    FakeProcess* p = find(pid);
    if (!p) return ESRCH;
    if (sig == 0) {
      if (p->ending && p->probesBeforeGone-- <= 0) {
        p->gone = true;
        return ESRCH;
      }
      return 0;
    }
    int failure = sig == SIGTERM ? p->termErrno : sig == SIGKILL ? p->killErrno : 0;
    if (failure != 0) return failure;
    auto reaction = sig == SIGKILL ? p->onKill : p->onTerm;
    if (reaction == FakeProcess::Reaction::kEnds) p->ending = true;
    if (reaction == FakeProcess::Reaction::kRunsAnotherProgram) p->path = p->otherProgram;
    return 0;
  }

  class Handle final : public ProcessHandle {
   public:
    Handle(FakeProcessOperations& ops, int pid) : ops_(ops), pid_(pid) {}
    int signal(int sig) override { return ops_.deliver(pid_, sig); }
    std::optional<std::string> executablePath() override { return ops_.executablePath(pid_); }

   private:
    FakeProcessOperations& ops_;
    int pid_;
  };
};

}  // namespace tavik::os
