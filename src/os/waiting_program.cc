// A program for tests that need a real process running a file of their choice: it tells its
// parent it runs (one byte on standard output), then waits for a signal. "ignore-term" makes it
// outlive SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "ignore-term") == 0) ::signal(SIGTERM, SIG_IGN);
  if (::write(STDOUT_FILENO, "r", 1) != 1) return 1;
  ::close(STDOUT_FILENO);
  for (;;) ::pause();
}
