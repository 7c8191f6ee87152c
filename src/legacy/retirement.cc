#include "legacy/retirement.h"

namespace tavik::legacy {

bool retireLegacyInstall(const std::string& /*rootPrefix*/, const std::string& /*launchctlPath*/) {
  return true;
}

}  // namespace tavik::legacy
