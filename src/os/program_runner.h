#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tavik::os {

// Runs a program to its end and gives its exit status.
class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  // Runs `program` (argument 0 is the program path, then `arguments`) with an empty environment,
  // standard output and standard error on /dev/null and standard input inherited, and waits for
  // it. The exit status (0 to 255) when it ran and exited; -1 when it could not be started or was
  // ended by a signal.
  virtual int run(const std::string& program, const std::vector<std::string>& arguments) = 0;
};

// Spawns the program with posix_spawn.
std::unique_ptr<ProgramRunner> makeSpawnProgramRunner();

}  // namespace tavik::os
