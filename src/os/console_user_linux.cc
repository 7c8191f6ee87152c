#include <systemd/sd-login.h>
#include <unistd.h>

#include "os/console_user.h"

namespace tavik::os {
namespace {

class SeatConsoleUser final : public ConsoleUser {
 public:
  uint32_t consoleUid() override {
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", nullptr, &uid) >= 0 && uid != 0) return uid;
    uid_t self = geteuid();
    return self == 0 ? 0 : self;
  }
};

}  // namespace

std::unique_ptr<ConsoleUser> makeSeatConsoleUser() { return std::make_unique<SeatConsoleUser>(); }

}  // namespace tavik::os
