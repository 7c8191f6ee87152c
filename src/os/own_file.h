#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tavik::os {

// The text of a file that only this process's user can have written: a regular file reached
// without a symbolic link, owned by the effective uid, writable by nobody else, and at most
// maxBytes long. Without such a file: none, with *refusal set to why the file there was refused
// (its open's error, "not a file of the daemon's own", "larger than a record can be") and left
// as it was when there is no file at all.
std::optional<std::string> readOwnFile(const std::string& path, size_t maxBytes,
                                       std::string* refusal);

}  // namespace tavik::os
