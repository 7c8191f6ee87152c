/*
 * Runs a program with posix_spawn and blocks until it has ended. The output redirections are
 * prepared first, and a failure there returns -1 before anything is started. After the spawn the
 * child is waited for by its pid, and its wait status becomes the exit status or -1.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "os/program_runner.h"

namespace tavik::os {
namespace {

// Owns the file actions of one spawn.
class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  bool discardOutput() {
    return ok_ && ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
           ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0;
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnProgramRunner final : public ProgramRunner {
 public:
  int run(const std::string& program, const std::vector<std::string>& arguments) override {
    std::vector<std::string> argStore;
    argStore.reserve(arguments.size() + 1);
    argStore.push_back(program);
    argStore.insert(argStore.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once argStore is complete: a later growth could move the strings and
    // leave argv dangling.
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* noEnvironment[] = {nullptr};

    SpawnFileActions actions;
    if (!actions.discardOutput()) return -1;
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), noEnvironment) !=
        0) {
      return -1;
    }
    int status = 0;
    pid_t waited;
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // waitpid can also fail outright, with ECHILD if the child was reaped elsewhere in this
    // process; the exit status is then lost and the answer is -1, although the program ran.
    if (waited != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
};

}  // namespace

std::unique_ptr<ProgramRunner> makeSpawnProgramRunner() {
  return std::make_unique<SpawnProgramRunner>();
}

}  // namespace tavik::os
