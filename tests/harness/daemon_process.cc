#include "harness/daemon_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavik::testing {

using namespace std::chrono_literals;

std::string daemonBinary() {
  return TAVIK_DAEMON_PATH;
}

std::unique_ptr<DaemonProcess> DaemonProcess::start(const DaemonOptions& options) {
  std::unique_ptr<DaemonProcess> d(new DaemonProcess);
  char name[] = "/tmp/tavik-daemon-stderr-XXXXXX";
  int out = ::mkstemp(name);
  if (out < 0) return nullptr;
  d->outputPath_ = name;

  std::vector<std::string> env = options.env;
  env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
  // LISTEN_PID is filled in by the child, which knows its pid; nothing is allocated after fork.
  size_t listenPid = env.size();
  if (!options.passed.empty()) {
    std::string names;
    for (const auto& [name, fd] : options.passed) names += (names.empty() ? "" : ":") + name;
    env.push_back("LISTEN_PID=" + std::string(20, '\0'));
    env.push_back("LISTEN_FDS=" + std::to_string(options.passed.size()));
    env.push_back("LISTEN_FDNAMES=" + names);
  }
  std::vector<int> passedHigh;  // out of the way of the numbers they take
  for (const auto& [name, fd] : options.passed) {
    passedHigh.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {options.binary};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    ::dup2(out, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    for (size_t i = 0; i < passedHigh.size(); ++i) ::dup2(passedHigh[i], 3 + static_cast<int>(i));
    if (!passedHigh.empty()) {
      std::snprintf(envp[listenPid] + std::strlen("LISTEN_PID="), 20, "%d", ::getpid());
    }
    if (options.uid != 0) {
      ::setgroups(0, nullptr);
      if (::setgid(options.uid) != 0 || ::setuid(options.uid) != 0) ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  for (int fd : passedHigh) ::close(fd);
  d->pid_ = pid;
  return d;
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!outputPath_.empty()) ::unlink(outputPath_.c_str());
}

std::string DaemonProcess::output() const {
  std::ifstream in(outputPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool DaemonProcess::waitForOutput(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  do {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

bool isListening(const std::string& path) {
  // Listening sockets carry the accept flag (0x10000) in the namespace's socket table; asking
  // there, rather than connecting, leaves the daemon's one-at-a-time acceptor alone.
  std::ifstream table("/proc/net/unix");
  std::string line;
  // The first line holds the column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, name;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name;
    // The flags are hexadecimal text: "00010000" becomes 0x10000 and passes the mask, "00000000"
    // does not. A socket without a path leaves name empty.
    if (name == path && (std::stoul(flags, nullptr, 16) & 0x10000) != 0) return true;
  }
  return false;
}

bool DaemonProcess::waitForSocket(const std::string& path,
                                  std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  do {
    if (isListening(path)) return true;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

std::optional<int> DaemonProcess::waitExit(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  do {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // waitpid gives 0 while the daemon runs, so the loop goes on. Death by a signal returns
    // nothing at once, without waiting for the timeout.
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

bool DaemonProcess::running() {
  if (reaped_) return false;
  int status = 0;
  // This check collects an exited daemon and drops its status, so the status must be taken with
  // waitExit first.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

TempDir::TempDir() {
  char name[] = "/tmp/tavik-test-XXXXXX";
  // mkdtemp makes the directory with mode 0700; the chmod lets clients under other uids reach
  // files in it.
  if (::mkdtemp(name)) path_ = name;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace tavik::testing
