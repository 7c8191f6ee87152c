/*
 * Runs one helper program on a thread of its own and starts it again after each end. keep() is the
 * loop on that thread: it forks through spawn(), sleeps in wait() until the child ends or the stop
 * comes, reaps the child, then waits out the back-off. Other threads see only the two atomics, and
 * the destructor reaches the loop through the eventfd.
 */
#include "vmnet/platform/kept_process_linux.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace tavik::vmnet::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuickEnd = 5s;  // a run shorter than this makes the next start wait longer
constexpr auto kFirstBackOff = 1s;
constexpr auto kLongestBackOff = 60s;
constexpr auto kTermWait = 2s;

// Status 126 may come from spawn() itself (the change of user failed), as may 127 (the parent was
// gone or the exec failed).
std::string endText(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// Whether the child has ended, leaving it to be reaped.
bool hasEnded(pid_t pid) {
  // With WNOHANG, waitid also returns 0 when nothing has ended; si_pid then stays 0, so the
  // comparison tells the two apart.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// The user and group, keeping only the given capabilities, also across the exec (ambient).
bool becomeUser(const KeptProcess::Credentials& c) {
  // The order matters: KEEPCAPS must be set before setuid, or the permitted capabilities go with
  // uid 0, and the groups must change while the process still may change them.
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0 ||
      ::setgid(c.gid) != 0 || ::setuid(c.uid) != 0) {
    return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  // Version 3 splits the 64 bits into two words: capability 34 is bit 2 of data[1]. Ambient
  // capabilities must be both permitted and inheritable, so the sets are filled alike before the
  // raises below.
  for (int i = 0; i < 2; ++i) {
    auto bits = static_cast<uint32_t>(c.capabilities >> (32 * i));
    data[i] = {bits, bits, bits};
  }
  if (::syscall(SYS_capset, &header, data) != 0) return false;
  for (unsigned long cap = 0; cap < 64; ++cap) {
    if ((c.capabilities >> cap & 1) != 0 &&
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

KeptProcess::KeptProcess(std::string name, std::vector<std::string> argv, Credentials credentials)
    : name_(std::move(name)),
      argv_(std::move(argv)),
      credentials_(credentials),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Started last, when every member that keep() uses is initialised.
  keeper_ = std::thread([this] { keep(); });
}

KeptProcess::~KeptProcess() {
  uint64_t one = 1;
  // The count is never read back, so the eventfd stays readable and every later wait() that
  // watches it returns at once.
  if (stop_.valid()) (void)!::write(stop_.get(), &one, sizeof one);
  keeper_.join();
}

pid_t KeptProcess::spawn() {
  // Built before the fork, since allocating memory is not async-signal-safe in the child.
  std::vector<char*> argv;
  for (auto& a : argv_) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* noEnvironment[] = {nullptr};
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: async-signal-safe calls only.
  if (credentials_.uid != 0 && !becomeUser(credentials_)) ::_exit(126);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);       // after the change of user, which would clear it
  // A parent that ended before the prctl above sends no signal any more; the changed parent pid
  // shows that case.
  if (::getppid() != parent) ::_exit(127);  // the daemon is already gone
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  // The signal mask survives an exec: with SIGTERM blocked, the program would not notice the
  // request to end.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(argv[0], argv.data(), noEnvironment);
  ::_exit(127);
}

KeptProcess::Woken KeptProcess::wait(int pidfd, bool watchStop, std::chrono::milliseconds limit) {
  pollfd fds[2];
  int n = 0;
  if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
  if (watchStop) fds[n++] = {stop_.get(), POLLIN, 0};
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    // Rounded up, so that a remainder of 0.4 ms polls for 1 ms instead of counting as time up.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Woken::kTimeout;
    int r = ::poll(fds, static_cast<nfds_t>(n),
                   static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Woken::kTimeout;
    // An end wins over a stop that comes at the same time; the stop is then met in the back-off
    // wait.
    return pidfd >= 0 && fds[0].revents != 0 ? Woken::kEnded : Woken::kStop;
  }
}

void KeptProcess::keep() {
  std::chrono::milliseconds backOff = kFirstBackOff;
  for (;;) {
    pid_t pid = spawn();
    if (pid < 0) {
      logLine("vmnet shared network: %@ could not be started: %@", name_, std::strerror(errno));
    } else {
      ++starts_;
      pid_ = pid;
      os::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      auto started = std::chrono::steady_clock::now();
      // Without a pidfd (an old kernel) the end is looked for once a second.
      Woken woken;
      for (;;) {
        woken = wait(pidfd.get(), true, pidfd.valid() ? std::chrono::hours(24) : 1000ms);
        if (woken != Woken::kTimeout) break;
        if (!pidfd.valid() && hasEnded(pid)) {
          woken = Woken::kEnded;
          break;
        }
      }
      if (woken == Woken::kStop) {
        ::kill(pid, SIGTERM);
        // Without a pidfd this wait just lasts its two seconds and SIGKILL follows. The pid cannot
        // belong to another process yet, as the child is reaped only below.
        if (wait(pidfd.get(), false, kTermWait) != Woken::kEnded) ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
        return;
      }
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = 0;
      // Quick ends wait 1, 2, 4, 8, 16, 32, then 60 s. A run of 5 s or more brings the wait back
      // to 1 s, and the doubling below makes the next one 2 s.
      if (std::chrono::steady_clock::now() - started >= kQuickEnd) backOff = kFirstBackOff;
      logLine("vmnet shared network: %@ ended (%@); starting it again in %@ s", name_,
              endText(status), static_cast<int64_t>(backOff.count() / 1000));
    }
    if (wait(-1, true, backOff) == Woken::kStop) return;
    backOff = std::min<std::chrono::milliseconds>(backOff * 2, kLongestBackOff);
  }
}

}  // namespace tavik::vmnet::platform
