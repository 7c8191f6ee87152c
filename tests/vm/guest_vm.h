#pragma once

// The test VM: Debian's kernel under QEMU (TCG) with a busybox initramfs, the host's root shared
// read-only over 9p (so the guest runs the built binaries at their build paths), a qemu-xhci
// controller with an emulated keyboard, tablet and MTP device, a QMP socket for unplug and replug,
// and a control port on which an agent in the guest runs shell commands (scripts/vm/agent.sh).

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/json.h"
#include "harness/daemon_process.h"

namespace tavik::testing {

// Why the VM cannot run on this machine (no QEMU, no kernel image with its modules, no busybox
// or cpio); empty when it can.
std::string vmUnavailableReason();

// Quotes a text as one word for the guest's shell.
std::string shellQuote(const std::string& text);

// A QMP connection to the VM's QEMU. Events that arrive while a command waits for its reply are
// kept for waitForEvent().
class QmpClient {
 public:
  // Connects and leaves capability negotiation; nullptr at the timeout.
  static std::unique_ptr<QmpClient> connect(const std::string& path,
                                            std::chrono::milliseconds timeout);
  ~QmpClient();
  QmpClient(const QmpClient&) = delete;
  QmpClient& operator=(const QmpClient&) = delete;

  // Runs one command; its reply ({"return": ...} or {"error": ...}), or {"error": "<reason>"}
  // when no reply came in time.
  Json execute(const std::string& command, const Json& arguments = Json::object(),
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for an event of that name whose "data" has "device" equal to device.
  bool waitForEvent(const std::string& name, const std::string& device,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  explicit QmpClient(int fd) : fd_(fd) {}
  // The next message; nothing at the deadline or the end of the stream.
  std::optional<Json> next(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string buffer_;
  std::vector<Json> events_;
};

struct GuestResult {
  int status = -1;  // the command's exit status; -1 when no answer came
  std::string output;
};

class GuestVm {
 public:
  // Boots the VM and waits until the agent answers and the three USB devices have their
  // drivers; nullptr with the reason (and the console's text) when that does not happen.
  static std::unique_ptr<GuestVm> boot(std::string* why);
  ~GuestVm();
  GuestVm(const GuestVm&) = delete;
  GuestVm& operator=(const GuestVm&) = delete;

  // Runs a shell command (one line) in the guest, killed there after limit.
  GuestResult run(const std::string& command,
                  std::chrono::seconds limit = std::chrono::seconds(30));
  // The output of a command that must succeed; "<status N: output>" when it does not.
  std::string output(const std::string& command,
                     std::chrono::seconds limit = std::chrono::seconds(30));

  QmpClient& qmp() { return *qmp_; }
  // The guest's console (kernel messages and the start-up script) so far.
  std::string console() const;
  // Guest seconds since boot, from the agent's ready line.
  double readyAfter() const { return readyAfter_; }

 private:
  GuestVm() = default;
  bool readUntil(const std::string& marker, std::chrono::steady_clock::time_point deadline,
                 std::string* text);

  TempDir dir_;
  pid_t qemu_ = -1;
  int control_ = -1;
  std::string pending_;
  unsigned nextId_ = 1;
  double readyAfter_ = 0;
  std::unique_ptr<QmpClient> qmp_;
};

}  // namespace tavik::testing
