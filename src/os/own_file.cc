/*
 * Opens the file once and makes every check on that descriptor, so the file that passes is the
 * file that is read, even if the path is renamed meanwhile.
 */
#include "os/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/unique_fd.h"

namespace tavik::os {

std::optional<std::string> readOwnFile(const std::string& path, size_t maxBytes,
                                       std::string* refusal) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before S_ISREG could
  // refuse it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno != ENOENT) *refusal = std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *refusal = "not a file of the daemon's own";
    return std::nullopt;
  }
  if (static_cast<size_t>(st.st_size) > maxBytes) {
    *refusal = "larger than a record can be";
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // A read may return less than asked; a file that shrank meanwhile ends the loop early.
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace tavik::os
