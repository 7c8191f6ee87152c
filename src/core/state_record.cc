#include "core/state_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/own_file.h"
#include "os/unique_fd.h"

namespace tavik {
namespace {

// The largest record taken: a few hundred bytes per session or capture.
constexpr size_t kMaxRecordBytes = 4 << 20;

std::string failure(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string writeStateRecord(const std::string& path, const Json& members) {
  Json record = members;
  record["format"] = kStateRecordFormat;
  std::string text = compactText(record) + "\n";
  std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  os::UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || !writeAll(fd.get(), text) || ::fsync(fd.get()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return failure(temporary, error);
  }
  fd.reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return failure(path, error);
  }
  // The rename itself lasts once the directory is synced.
  os::UniqueFd directory(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) ::fsync(directory.get());
  return {};
}

StateRecord readStateRecord(const std::string& path) {
  StateRecord result;
  auto refuse = [&](std::string reason) {
    result.found = StateRecord::Found::kRefused;
    result.reason = std::move(reason);
    return result;
  };
  // Only a record this daemon's user wrote, which nobody else could have changed, is believed.
  std::string why;
  std::optional<std::string> text = os::readOwnFile(path, kMaxRecordBytes, &why);
  if (!text) return why.empty() ? result : refuse(why);
  auto parsed = parseJson(*text);
  if (!parsed || !parsed->is_object()) return refuse("cut or not JSON");
  auto format = parsed->find("format");
  if (format == parsed->end() || !format->is_number_integer()) return refuse("no format");
  if (*format != kStateRecordFormat) {
    return refuse("format " + valueText(*format) + ", which this daemon does not know");
  }
  result.found = StateRecord::Found::kTaken;
  result.members = std::move(*parsed);
  return result;
}

void removeStateRecord(const std::string& path) {
  ::unlink(path.c_str());
  ::unlink((path + ".new").c_str());
}

}  // namespace tavik
