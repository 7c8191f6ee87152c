/*
 * Reads processes out of /proc and signals them through pidfds. Lookups by number open the /proc
 * entries of that pid and answer nothing when a read fails, since a process can end between any
 * two steps. An opened process pairs its number with a pidfd: signals travel through the pidfd,
 * while the path is read by number and then confirmed with signal 0. Both path lookups try the exe
 * link first and fall back to the path noted at execve.
 */
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "os/processes.h"
#include "os/unique_fd.h"

namespace tavik::os {
namespace {

constexpr size_t kPathBuffer = 4096;  // paths of this length or more are not taken

std::string procPath(int pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

bool isNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

std::optional<std::string> exeLink(int pid) {
  // readlink neither terminates the text nor reports that it was cut, so a result filling all 4096
  // bytes is refused; 4095 bytes is the longest path taken.
  std::array<char, kPathBuffer> path{};
  ssize_t n = ::readlink(procPath(pid, "exe").c_str(), path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return std::nullopt;
  return std::string(path.data(), static_cast<size_t>(n));
}

class PidfdProcess final : public ProcessHandle {
 public:
  PidfdProcess(int pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  int signal(int signal) override {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) == 0) return 0;
    return errno;
  }

  // Only ESRCH from the probe discards a path that was found: another failure, such as EPERM,
  // still means that the pinned process exists.
  std::optional<std::string> executablePath() override {
    auto path = exeLink(pid_);
    if (!path) path = execPathOfProcess(pid_);
    // Read through the pid, which is only a name: the path is the pinned process's own only if
    // that process is still there after the read.
    if (!path || signal(0) == ESRCH) return std::nullopt;
    return path;
  }

 private:
  int pid_;
  UniqueFd pidfd_;
};

class ProcProcessOperations final : public ProcessOperations {
 public:
  std::vector<int> listPids() override {
    std::vector<int> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (dirent* entry = ::readdir(proc)) {
      if (isNumber(entry->d_name)) pids.push_back(std::atoi(entry->d_name));
    }
    ::closedir(proc);
    return pids;
  }

  std::optional<uint32_t> effectiveUid(int pid) override {
    std::ifstream status(procPath(pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) != 0) continue;
      // The real id comes first and the effective one second, parted by tabs: for a line with
      // 1000, 0, 0, 0 the answer is 0, not 1000.
      std::istringstream fields(line.substr(4));
      uint32_t real = 0, effective = 0;
      if (fields >> real >> effective) return effective;
      return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<std::string> executablePath(int pid) override {
    if (auto path = exeLink(pid)) return path;
    return execPathOfProcess(pid);
  }

  std::unique_ptr<ProcessHandle> open(int pid) override {
    if (pid <= 0) return nullptr;
    // The number may have passed to another process since the caller learned it, so what was
    // checked before this call has to be checked again through the handle.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return nullptr;
    return std::make_unique<PidfdProcess>(pid, std::move(pidfd));
  }

  int ownPid() override { return ::getpid(); }
  uint32_t ownEffectiveUid() override { return ::geteuid(); }
  void sleep(std::chrono::microseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::optional<std::string> execPathOfProcess(int pid) {
  // The kernel leaves the path given to execve on the new stack and notes its address in the
  // auxiliary vector.
  std::ifstream auxv(procPath(pid, "auxv"), std::ios::binary);
  uint64_t address = 0;
  Elf64_auxv_t entry{};
  while (auxv.read(reinterpret_cast<char*>(&entry), sizeof entry)) {
    if (entry.a_type == AT_NULL) break;
    if (entry.a_type == AT_EXECFN) {
      address = entry.a_un.a_val;
      break;
    }
  }
  if (address == 0) return std::nullopt;

  UniqueFd mem(::open(procPath(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!mem) return std::nullopt;
  std::array<char, kPathBuffer> path{};
  // Offsets in mem are virtual addresses of that process, so the noted address is used as it is.
  // The read may come back short where the mapping ends, so the search below covers n bytes, not
  // the whole buffer.
  ssize_t n = ::pread(mem.get(), path.data(), path.size(), static_cast<off_t>(address));
  if (n <= 0) return std::nullopt;
  // Taken only when it ends within what was read and within the buffer.
  auto* end = static_cast<char*>(std::memchr(path.data(), '\0', static_cast<size_t>(n)));
  if (!end || end == path.data()) return std::nullopt;
  return std::string(path.data(), end);
}

std::unique_ptr<ProcessOperations> makeProcProcessOperations() {
  return std::make_unique<ProcProcessOperations>();
}

}  // namespace tavik::os
