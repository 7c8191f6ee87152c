#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <string_view>

#include "os/code_identity.h"
#include "os/unique_fd.h"

namespace tavik::os {
namespace {

constexpr const char* kTeamLabel = "trusted.tavik.team";

// A pidfd naming the peer process; in the kernel since 6.5, not yet in every libc's headers.
#ifdef SO_PEERPIDFD
constexpr int kPeerPidfd = SO_PEERPIDFD;
#else
constexpr int kPeerPidfd = 77;
#endif

// The one requirement form the label can answer: the leaf certificate's organisational unit,
// that is the team, under the platform's generic anchor (the label being settable by root alone
// stands in for the anchor).
constexpr std::string_view kTeamRequirementHead =
    "anchor apple generic and certificate leaf[subject.OU] = ";

class PidfdPeer final : public PeerToken {
 public:
  explicit PidfdPeer(UniqueFd pidfd) : pidfd(std::move(pidfd)) {}
  UniqueFd pidfd;
};

class ExecutableCode final : public CodeObject {
 public:
  explicit ExecutableCode(UniqueFd file) : file(std::move(file)) {}
  UniqueFd file;  // the executable itself, opened while the process was known to run it
};

class TeamRequirement final : public CodeRequirement {
 public:
  explicit TeamRequirement(std::string team) : team(std::move(team)) {}
  std::string team;
};

// The pid the pidfd names in this pid namespace; 0 or less once the process has been reaped.
int pidOfPidfd(int pidfd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("Pid:", 0) == 0) return std::atoi(line.c_str() + 4);
  }
  return 0;
}

bool stillRuns(int pidfd) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0) return true;
  return errno != ESRCH;
}

enum class LabelRead { kFound, kNone, kUnreadable };

// Reads the label through `get` (getxattr or fgetxattr with the name, buffer and size).
template <typename Get>
LabelRead readLabel(Get get, std::string* label) {
  std::array<char, 256> value{};
  ssize_t n = get(kTeamLabel, value.data(), value.size());
  if (n < 0)
    return errno == ENODATA || errno == ENOTSUP ? LabelRead::kNone : LabelRead::kUnreadable;
  if (n == 0) return LabelRead::kNone;
  label->assign(value.data(), static_cast<size_t>(n));
  return LabelRead::kFound;
}

class LabelCodeIdentity final : public CodeIdentity {
 public:
  std::string ownTeamIdentifier() override { return teamLabelOfFile("/proc/self/exe"); }

  std::unique_ptr<PeerToken> peerToken(int connection) override {
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (::getsockopt(connection, SOL_SOCKET, kPeerPidfd, &pidfd, &len) != 0) return nullptr;
    UniqueFd owned(pidfd);
    if (len != sizeof pidfd || pidfd < 0) return nullptr;
    return std::make_unique<PidfdPeer>(std::move(owned));
  }

  std::unique_ptr<CodeObject> guestCode(const PeerToken& peer) override {
    int pidfd = static_cast<const PidfdPeer&>(peer).pidfd.get();
    int pid = pidOfPidfd(pidfd);
    if (pid <= 0) return nullptr;
    UniqueFd file(::open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return nullptr;
    // The pid is only a name: had the peer been reaped before the open, the pid could name
    // another process by now. A peer still there after the open means the file is its own.
    if (!stillRuns(pidfd)) return nullptr;
    return std::make_unique<ExecutableCode>(std::move(file));
  }

  std::unique_ptr<CodeRequirement> compileRequirement(const std::string& text) override {
    std::string_view rest(text);
    if (!rest.starts_with(kTeamRequirementHead)) return nullptr;
    rest.remove_prefix(kTeamRequirementHead.size());
    if (rest.size() < 3 || rest.front() != '"' || rest.back() != '"') return nullptr;
    std::string_view team = rest.substr(1, rest.size() - 2);
    // A quote or an escape inside would make the text a different requirement.
    if (team.find_first_of("\"\\") != std::string_view::npos) return nullptr;
    return std::make_unique<TeamRequirement>(std::string(team));
  }

  int checkValidity(const CodeObject& code, const CodeRequirement& requirement) override {
    int fd = static_cast<const ExecutableCode&>(code).file.get();
    std::string label;
    LabelRead read = readLabel([fd](const char* name, char* value,
                                    size_t size) { return ::fgetxattr(fd, name, value, size); },
                               &label);
    if (read == LabelRead::kNone) return kCodeStatusUnsigned;
    if (read == LabelRead::kFound &&
        label == static_cast<const TeamRequirement&>(requirement).team) {
      return 0;
    }
    return kCodeStatusRequirementFailed;
  }
};

}  // namespace

std::string teamLabelOfFile(const std::string& path) {
  std::string label;
  readLabel([&path](const char* name, char* value,
                    size_t size) { return ::getxattr(path.c_str(), name, value, size); },
            &label);
  return label;
}

std::unique_ptr<CodeIdentity> makeLabelCodeIdentity() {
  return std::make_unique<LabelCodeIdentity>();
}

}  // namespace tavik::os
