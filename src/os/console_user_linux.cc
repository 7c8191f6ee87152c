#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <tuple>
#include <vector>

#include "os/console_user.h"

namespace tavik::os {
namespace {

constexpr const char* kSeatFile = "/run/systemd/seats/seat0";

// The seat file is read again only when it may have changed: logind replaces it whenever the
// active session changes, so a changed inode, size or time stamp tells. File time stamps are
// coarse, though: a rewrite in place within the same tick keeps them. So a file whose time stamp
// is less than a second old is read every time; once it is older, any later write gives it a
// time stamp that differs. Asked on every request, this keeps the lookup to one stat while every
// change still counts from the next request on.
class SeatConsoleUser final : public ConsoleUser {
 public:
  uint32_t consoleUid() override {
    uint32_t seat = seatUid();
    return seat != 0 ? seat : noSeatUser();
  }

  bool servesOwnUserNow() override { return ::geteuid() != 0 && seatUid() == 0; }

 private:
  // The active user of seat0, 0 when there is none.
  uint32_t seatUid() {
    struct stat st {};
    if (::stat(kSeatFile, &st) != 0) {
      seen_.reset();
      return 0;
    }
    Version version{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                    st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    bool recent = now.tv_sec - st.st_mtim.tv_sec <= 1 || now.tv_sec - st.st_ctim.tv_sec <= 1;
    if (!seen_ || seen_->version != version || recent) {
      uid_t uid = 0;
      int r = sd_seat_get_active("seat0", nullptr, &uid);
      if (r == -EMFILE || r == -ENFILE || r == -ENOMEM) {
        // The file is there but could not be read just now: who is at the console has not
        // changed for that. Keep what was read last, and read it again next time.
        return seen_ ? seen_->uid : 0;
      }
      if (r < 0) uid = 0;
      seen_ = Seen{version, uid};
    }
    return seen_->uid;
  }

  using Version = std::tuple<dev_t, ino_t, off_t, time_t, long, time_t, long>;
  struct Seen {
    Version version;
    uid_t uid;
  };

  // Without a seat user a daemon that is not root serves its own user; root serves nobody.
  static uint32_t noSeatUser() { return ::geteuid(); }

  std::optional<Seen> seen_;
};

class GroupConsoleUser final : public ConsoleUser {
 public:
  explicit GroupConsoleUser(std::string group) : group_(std::move(group)) {}

  uint32_t consoleUid() override { return 0; }

  bool serves(uint32_t uid) override {
    if (uid == 0) return false;
    passwd pw{};
    passwd* user = nullptr;
    std::vector<char> userBuffer(16384);
    if (::getpwuid_r(uid, &pw, userBuffer.data(), userBuffer.size(), &user) != 0 || !user) {
      return false;
    }
    group gr{};
    group* found = nullptr;
    std::vector<char> groupBuffer(65536);
    if (::getgrnam_r(group_.c_str(), &gr, groupBuffer.data(), groupBuffer.size(), &found) != 0 ||
        !found) {
      return false;
    }
    if (user->pw_gid == found->gr_gid) return true;
    for (char** member = found->gr_mem; *member; ++member) {
      if (std::strcmp(*member, user->pw_name) == 0) return true;
    }
    return false;
  }

  std::string rule() const override { return "group:" + group_; }

 private:
  std::string group_;
};

}  // namespace

std::unique_ptr<ConsoleUser> makeSeatConsoleUser() {
  return std::make_unique<SeatConsoleUser>();
}

std::unique_ptr<ConsoleUser> makeGroupConsoleUser(std::string group) {
  return std::make_unique<GroupConsoleUser>(std::move(group));
}

}  // namespace tavik::os
