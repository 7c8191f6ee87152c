#pragma once

#include <string>
#include <vector>

#include "os/processes.h"

namespace tavik::legacy {

// The paths a legacy helper process may show as its executable: for each helper executable of
// the older install, with p the root prefix followed by its path, the resolved directory of p
// joined with p's last component (when the directory resolves), then p itself.
std::vector<std::string> legacyExecutableCandidates(const std::string& rootPrefix);

// Ends every process of the caller's effective user that runs a legacy helper executable:
// SIGTERM, up to 30 probes 100 ms apart, then SIGKILL and up to 20 more. Sets *couldNotEnd when
// one of them may still run (a signal failed, or it outlived SIGKILL); returns whether there was
// any such process. Each step is logged.
bool endLegacyProcesses(const std::string& rootPrefix, os::ProcessOperations& processes,
                        bool* couldNotEnd);

}  // namespace tavik::legacy
