#pragma once

// The network test guest: Debian's kernel and a busybox initramfs (scripts/vm/net-guest-*) under
// a stock QEMU (TCG) run as an unprivileged user, its one NIC (virtio-net) the engine of a vmnet
// session: a stream netdev on the session socket, joined to the NIC through a hub so that the
// test can move it to a new session (QMP) without a new boot. The guest answers shell commands
// on its console.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "harness/daemon_process.h"

namespace tavik::testing {

// The guest's DHCP client, once, in the foreground; its script prints a "lease ip=..." line.
inline constexpr const char* kGuestDhcp = "udhcpc -i eth0 -f -q -n -t 20 -T 1 -s /etc/dhcp";

// The address of the shared-network lease line the guest's DHCP script printed; empty when none.
std::string sharedLeaseAddress(const std::string& output);

// Why the guest cannot run here (no QEMU, kernel image, busybox or cpio); empty when it can.
std::string netGuestUnavailableReason();

// What a guest boots with beyond the network test's own.
struct NetGuestOptions {
  std::vector<std::string>
      programs;  // host programs put into the guest's /bin, with their libraries
  // The NIC's own netdev, as QEMU's -netdev takes it without its id, e.g.
  // "bridge,br=shared,helper=PATH --id=..." (a hand-over session) or "tap,fd=..."; the session
  // socket is then unused and reconnect() does not apply. Empty: a stream netdev on the session
  // socket, through a hub.
  std::string netdev;
};

struct GuestAnswer {
  int status = -1;  // the command's exit status; -1 when no answer came in time
  std::string output;
};

class NetGuest {
 public:
  // Boots the guest as uid with its NIC's MAC, the engine of the session at the socket path (or
  // on options.netdev); nullptr with the reason (and the console's text, where QEMU says why it
  // did not start) when it does not come up.
  static std::unique_ptr<NetGuest> boot(uid_t uid, const std::string& mac,
                                        const std::string& sessionSocket, std::string* why,
                                        const NetGuestOptions& options = {});
  ~NetGuest();
  NetGuest(const NetGuest&) = delete;
  NetGuest& operator=(const NetGuest&) = delete;

  // Runs a shell command (one line) in the guest.
  GuestAnswer run(const std::string& command,
                  std::chrono::seconds limit = std::chrono::seconds(60));
  // Connects the NIC to the session socket again: for the next session of the same vm id.
  bool reconnect(const std::string& sessionSocket, std::string* why);
  pid_t qemuPid() const { return qemu_; }

 private:
  NetGuest() = default;
  // Appends what the console has to console_; false at the deadline or its end.
  bool readMore(std::chrono::steady_clock::time_point deadline);
  bool readUntil(const std::string& marker, std::chrono::steady_clock::time_point deadline);
  std::string qmp(const std::string& command);

  TempDir dir_;
  pid_t qemu_ = -1;
  int in_ = -1;   // the guest's console: what the test types
  int out_ = -1;  // and what the guest prints
  int qmp_ = -1;
  std::string console_;  // read but not yet taken by run()
  int generation_ = 0;   // of the stream netdev
};

}  // namespace tavik::testing
