/*
 * Runs the daemon on the real platform and exits with its result.
 */
#include "core/daemon.h"

int main() {
  return tavik::runDaemon(tavik::realPlatform());
}
