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

}  // namespace tavik::os
