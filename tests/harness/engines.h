#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tavik::testing {

// A child process of the console user that runs serve(in, out) and exits: the parent writes
// commands to `command` (the child's `in`) and reads answers from `done` (its `out`). All -1 when
// it could not be made.
struct ConsoleChild {
  pid_t pid = -1;
  int command = -1;
  int done = -1;
};
ConsoleChild startConsoleChild(const std::function<void(int in, int out)>& serve);

// Engines for vmnet sessions: a child process of the console user with one connection per
// session socket, made at once and driven from the test. Each call returns once the child has
// done it; false when the child is gone or did not answer within 60 s.
class Engines {
 public:
  explicit Engines(const std::vector<std::string>& socketPaths);
  ~Engines();
  Engines(const Engines&) = delete;
  Engines& operator=(const Engines&) = delete;

  // Writes `frames` engine frames (60-byte broadcasts, which the shared bridge floods to every
  // other session) on every open connection.
  bool send(int frames);
  // Reads and drops what waits on every open connection.
  bool drain();
  // Closes connection n (in the order of the paths), or all of them.
  bool close(int n);
  bool closeAll();

 private:
  bool command(const std::string& bytes);
  pid_t pid_ = -1;
  int command_ = -1;  // to the child
  int done_ = -1;     // from the child: one byte per command done
};

}  // namespace tavik::testing
