#pragma once

#include <string>

namespace tavik::legacy {

// Retires the older launchd-installed copy of the daemon: unloads its job, ends its processes and
// deletes its files. Paths are taken under rootPrefix ("" on a real system). Runs once, at start,
// on the main thread; true when nothing of the older install is left.
// Not built yet: does nothing and reports success.
bool retireLegacyInstall(const std::string& rootPrefix, const std::string& launchctlPath);

}  // namespace tavik::legacy
