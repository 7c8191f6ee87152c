/*
 * Reads both limits first, because setrlimit writes the pair and the hard one must go back
 * unchanged.
 */
#include <sys/resource.h>

#include "os/resource_limits.h"

namespace tavik::os {

bool raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace tavik::os
