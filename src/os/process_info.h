#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavik::os {

// The executable path of the calling process, at most 4096 bytes; empty when it cannot be read.
std::string ownExecutablePath();

// The effective user id of the peer of a connected Unix-domain socket, or nothing when the
// system cannot tell.
std::optional<uint32_t> peerUid(int fd);

// The process id of the peer of a connected Unix-domain socket, as it was when it connected; 0
// when the system cannot tell.
int32_t peerProcessId(int fd);

// The parent of a process, as /proc has it; 0 for a process that cannot be read.
int32_t parentProcessId(int32_t pid);
// The user a process runs as: its real, effective, saved and file system user ids when they are
// one; none when they differ (a set-user-id program) or the process cannot be read.
std::optional<uint32_t> processUid(int32_t pid);

// The process id of the calling process.
int32_t currentProcessId();

// When the process started, in microseconds since the Unix epoch; 0 for a pid of 0 or below and
// for a process that cannot be read (one that no longer exists, say). A zombie still reads.
uint64_t processStartTime(int32_t pid);

}  // namespace tavik::os
