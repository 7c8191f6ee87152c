#pragma once

#include <array>
#include <string>

#include "os/processes.h"
#include "os/program_runner.h"

namespace tavik::legacy {

// The launchd job of the older install; its service target is "system/" followed by the label.
inline constexpr const char* kLegacyLabel = "net.corvane.tavik.usb-helper";

// The files of the older install, in the order they are deleted: the job description, then the
// three helper executables.
inline constexpr std::array<const char*, 4> kLegacyFiles = {
    "/Library/LaunchDaemons/net.corvane.tavik.usb-helper.plist",
    "/Library/PrivilegedHelperTools/Tavik USB Helper",
    "/Library/PrivilegedHelperTools/tavik-usb-helper",
    "/Library/PrivilegedHelperTools/pelor-usb-helper",
};

// Retires the older launchd-installed copy of the daemon: boots its job out (polling "print"
// until launchd lets go of it, 50 times at most), ends its leftover processes and deletes its
// files, unless one of those processes could not be ended. Paths are rootPrefix followed by the
// fixed ones ("" on a real system). True when anything of the older install was there. Runs once,
// at start, on the main thread; blocks for as long as it takes.
bool retireLegacyInstall(const std::string& rootPrefix, const std::string& launchctlPath);

// The same on the given platform services.
bool retireLegacyInstall(const std::string& rootPrefix, const std::string& launchctlPath,
                         os::ProgramRunner& runner, os::ProcessOperations& processes);

}  // namespace tavik::legacy
