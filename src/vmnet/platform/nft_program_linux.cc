/*
 * Feeds a script to a child process through one pipe, collects what it prints through a second,
 * and turns its exit status into the returned string. The steps depend on their order: spawn,
 * close the child's pipe ends here, write the script, close that end, read to end of file, then
 * reap.
 */
#include "vmnet/platform/nft_program_linux.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "os/unique_fd.h"

namespace tavik::vmnet::platform {
namespace {

bool makePipe(os::UniqueFd& read, os::UniqueFd& write) {
  int fds[2];
  // Close-on-exec keeps these descriptors out of the child, which gets only the dup2 copies; an
  // inherited write end of its own input would hold off end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read.reset(fds[0]);
  write.reset(fds[1]);
  return true;
}

}  // namespace

std::string runNftScript(const std::string& nft, const std::string& script, std::string* output) {
  os::UniqueFd inRead, inWrite, errRead, errWrite;
  if (!makePipe(inRead, inWrite) || !makePipe(errRead, errWrite)) {
    return std::string("pipe: ") + std::strerror(errno);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
  // Standard output and error share one pipe when the output is asked for: nft writes a listing
  // or an error, not both.
  if (output != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  std::string program = nft, file = "-f", dash = "-";
  char* argv[] = {program.data(), file.data(), dash.data(), nullptr};
  char* noEnvironment[] = {nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so errno is not consulted.
  int error = ::posix_spawn(&pid, nft.c_str(), &actions, nullptr, argv, noEnvironment);
  posix_spawn_file_actions_destroy(&actions);
  inRead.reset();
  // While this copy stays open, the read loop below never sees end of file.
  errWrite.reset();
  if (error != 0) return nft + ": " + std::strerror(error);

  // The script is far smaller than a pipe's buffer; written whole before anything is read.
  for (size_t done = 0; done < script.size();) {
    ssize_t n = ::write(inWrite.get(), script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // End of file tells nft that the script is complete.
  inWrite.reset();
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(errRead.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the cap, reading goes on but discards, so nft cannot block on a full pipe; the text
    // ends at 65535 + 4096 = 69631 bytes at most.
    if (text.size() < 65536) text.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (output != nullptr) *output = std::move(text);
    return {};
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // An empty result means success, so a silent failure needs some text.
  if (text.empty()) text = "nft failed without a message";
  return text;
}

}  // namespace tavik::vmnet::platform
