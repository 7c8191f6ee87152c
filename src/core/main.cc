/*
 * Answers an information request on stdout with status 0, otherwise runs the daemon.
 */
#include <cstdio>

#include "core/command_line.h"
#include "core/daemon.h"

int main(int argc, char** argv) {
  if (auto text = tavik::informationAsked({argv + 1, argv + argc})) {
    std::fputs(text->c_str(), stdout);
    return 0;
  }
  return tavik::runDaemon(tavik::realPlatform());
}
