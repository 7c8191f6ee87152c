#pragma once

// For tests: a child process that runs a program of the test's choice (a copy of the waiting
// program, as a rule) until a signal ends it.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavik::os {

// Started from the constructor, which returns once the program runs (it wrote its byte); reaped
// as soon as it ends, since a zombie would still answer signal 0; killed when the value goes.
class WaitingProcess {
 public:
  struct Options {
    std::vector<std::string> arguments;  // after argument 0, which is the path
    uid_t uid = 0;                       // run as this user (and group) when not 0
    std::function<void()> beforeExec;    // runs in the child; async-signal-safe calls only
  };

  WaitingProcess(const std::string& path, Options options) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {path};
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(ready[1], STDOUT_FILENO);
      if (options.uid != 0) {
        ::setgroups(0, nullptr);
        if (::setgid(options.uid) != 0 || ::setuid(options.uid) != 0) ::_exit(126);
      }
      if (options.beforeExec) options.beforeExec();
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    char byte = 0;
    started_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (pid_ > 0) reaper_ = std::thread([this] { reap(); });
  }
  explicit WaitingProcess(const std::string& path) : WaitingProcess(path, Options{}) {}
  ~WaitingProcess() {
    kill(SIGKILL);
    if (reaper_.joinable()) reaper_.join();
  }
  WaitingProcess(const WaitingProcess&) = delete;
  WaitingProcess& operator=(const WaitingProcess&) = delete;

  bool started() const { return started_; }
  pid_t pid() const { return pid_; }

  // Signals it while it is not yet reaped, so that a reused pid is never hit.
  void kill(int signal) {
    std::lock_guard lock(mutex_);
    if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
  }

  // The signal that ended it once it is reaped, -1 when it exited; 0 when it is still running
  // after the wait.
  int endingSignal(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    for (auto end = std::chrono::steady_clock::now() + wait;;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      std::lock_guard lock(mutex_);
      if (reaped_) return WIFSIGNALED(status_) ? WTERMSIG(status_) : -1;
      if (std::chrono::steady_clock::now() >= end) return 0;
    }
  }

 private:
  void reap() {
    // Wait for the end without reaping, so that the pid stays this child's until it is reaped
    // under the lock.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    std::lock_guard lock(mutex_);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }

  pid_t pid_ = -1;
  bool started_ = false;
  std::mutex mutex_;
  bool reaped_ = false;
  int status_ = 0;
  std::thread reaper_;
};

}  // namespace tavik::os
