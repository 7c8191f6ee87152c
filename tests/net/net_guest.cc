/*
 * Boots a small QEMU virtual machine as a child process and talks to it over two channels: a pair
 * of pipes that carry the guest's serial console, and a QMP socket that controls QEMU itself.
 * boot() has an initramfs built, forks QEMU and waits for a ready line on the console. After that
 * run() types a command and cuts its answer out of console_, the buffer that readMore() fills for
 * both of them. reconnect() swaps the stream behind the NIC through qmp(), which opens its socket
 * on first use. Answers are matched to commands only by their order, so one call must finish
 * before the next begins.
 */
#include "net/net_guest.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <vector>

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kQemu = "/usr/bin/qemu-system-x86_64";

// The newest kernel image under /boot whose modules are installed.
std::string kernelVersion() {
  std::vector<std::string> versions;
  std::error_code ignored;
  // With the error code, a /boot that cannot be opened gives an empty loop and so an empty result,
  // not an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/boot", ignored)) {
    std::string name = entry.path().filename();
    if (name.rfind("vmlinuz-", 0) != 0) continue;
    // Eight characters is the length of "vmlinuz-": "vmlinuz-6.1.0-18-amd64" leaves
    // "6.1.0-18-amd64", which is also the directory name under /lib/modules.
    std::string version = name.substr(8);
    if (::access(entry.path().c_str(), R_OK) == 0 &&
        std::filesystem::exists("/lib/modules/" + version + "/modules.dep", ignored))
      versions.push_back(version);
  }
  std::sort(versions.begin(), versions.end());
  return versions.empty() ? "" : versions.back();
}

std::string streamNetdev(int generation, const std::string& socket) {
  return "stream,id=s" + std::to_string(generation) +
         ",server=off,addr.type=unix,addr.path=" + socket;
}

}  // namespace

std::string sharedLeaseAddress(const std::string& output) {
  std::smatch m;
  static const std::regex lease(
      R"(lease ip=(192\.168\.64\.\d+)/24 router=192\.168\.64\.1 dns=192\.168\.64\.1)");
  return std::regex_search(output, m, lease) ? m[1].str() : "";
}

std::string netGuestUnavailableReason() {
  if (::access(kQemu, X_OK) != 0)
    return std::string(kQemu) + " is missing (Debian qemu-system-x86)";
  if (kernelVersion().empty())
    return "no readable kernel image under /boot with its modules (Debian linux-image-amd64)";
  if (::access("/bin/busybox", X_OK) != 0) return "/bin/busybox is missing (Debian busybox-static)";
  if (::access("/usr/bin/cpio", X_OK) != 0) return "/usr/bin/cpio is missing (Debian cpio)";
  return "";
}

std::unique_ptr<NetGuest> NetGuest::boot(uid_t uid, const std::string& mac,
                                         const std::string& sessionSocket, std::string* why,
                                         const NetGuestOptions& options) {
  // Owned from the start, so that a return after the fork runs the destructor, which ends QEMU.
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<NetGuest> guest(new NetGuest);
  std::string version = kernelVersion();
  std::string initramfs = guest->dir_ / "initramfs.cpio";
  std::string make =
      "/bin/sh " TAVIK_SOURCE_DIR "/scripts/vm/net-guest-initramfs.sh " + version + " " + initramfs;
  // The names go into a shell line unquoted, so they must hold no spaces or shell characters.
  for (const std::string& program : options.programs) make += " " + program;
  make += " > " + (guest->dir_ / "initramfs.log") + " 2>&1";
  if (std::system(make.c_str()) != 0) {
    *why = "net-guest-initramfs.sh failed";
    return nullptr;
  }
  ::chown(guest->dir_.path().c_str(), uid, uid);
  ::chown(initramfs.c_str(), uid, uid);

  // The console is ttyS0 and the serial port is stdio, which puts it on the two pipes. panic=-1
  // makes a panicking kernel reboot at once and -no-reboot turns that into QEMU's exit, so a crash
  // ends the console instead of leaving a wait to its deadline. wait=off lets the guest start
  // before qmp() has connected.
  std::vector<std::string> args = {kQemu,
                                   "-accel",
                                   "tcg",
                                   "-m",
                                   "256",
                                   "-smp",
                                   "1",
                                   "-nodefaults",
                                   "-display",
                                   "none",
                                   "-no-reboot",
                                   "-kernel",
                                   "/boot/vmlinuz-" + version,
                                   "-initrd",
                                   initramfs,
                                   "-append",
                                   "console=ttyS0 panic=-1 quiet",
                                   "-serial",
                                   "stdio",
                                   "-qmp",
                                   "unix:" + (guest->dir_ / "qmp.sock") + ",server=on,wait=off",
                                   "-device",
                                   "virtio-net-pci,netdev=nic,mac=" + mac};
  if (options.netdev.empty()) {
    // Hub 0 joins two ports: "nic", which the device uses, and "p0", which leads to the stream
    // "s0". The order counts, since p0 names s0 and needs it to exist.
    for (std::string netdev :
         {std::string("hubport,id=nic,hubid=0"), streamNetdev(0, sessionSocket),
          std::string("hubport,id=p0,hubid=0,netdev=s0")}) {
      args.insert(args.end(), {"-netdev", netdev});
    }
  } else {
    // The device above refers to its netdev as "nic", hence the id added here. For "tap,fd=N" the
    // caller must leave descriptor N without close-on-exec, or QEMU would not inherit it.
    args.insert(args.end(), {"-netdev", options.netdev + ",id=nic"});
  }
  // Close-on-exec keeps these descriptors out of QEMU; the copies that dup2 makes on 0, 1 and 2 do
  // not carry the flag and stay open.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    *why = "pipe";
    return nullptr;
  }
  // Taken before the fork, so that the child can compare it with the parent it finds later.
  pid_t parent = ::getpid();
  guest->qemu_ = ::fork();
  if (guest->qemu_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::setgroups(0, nullptr);
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    // After the change of user, which clears it; so QEMU goes with whatever started it, even a
    // process that ends without its destructors. A parent gone already is seen at once.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(kQemu, argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  guest->in_ = in[1];
  // With the parent's copy of the write end closed, a QEMU that exits brings end of file here, and
  // the wait below fails early instead of after 120 seconds.
  guest->out_ = out[0];
  if (guest->qemu_ < 0 || !guest->readUntil("net-guest: ready", Clock::now() + 120s)) {
    *why = "the guest did not come up; its console:\n" + guest->console_;
    return nullptr;
  }
  // Boot messages must not show up in the first command's output, nor a "@@" among them pass for
  // its answer.
  guest->console_.clear();
  return guest;
}

NetGuest::~NetGuest() {
  // After a failed fork, or before any, qemu_ is -1, and kill() with -1 would signal every process
  // it is allowed to.
  if (qemu_ > 0) {
    ::kill(qemu_, SIGKILL);
    ::waitpid(qemu_, nullptr, 0);
  }
  for (int fd : {in_, out_, qmp_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool NetGuest::readMore(Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the check of the time left ends the
    // loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    // Zero is end of file: nobody holds the console's write end any more.
    if (n <= 0) return false;
    console_.append(buffer, static_cast<size_t>(n));
    return true;
  }
}

bool NetGuest::readUntil(const std::string& marker, Clock::time_point deadline) {
  // The whole buffer is searched after each read, so a marker split between two reads is still
  // found. The marker stays in console_.
  while (console_.find(marker) == std::string::npos) {
    if (!readMore(deadline)) return false;
  }
  return true;
}

GuestAnswer NetGuest::run(const std::string& command, std::chrono::seconds limit) {
  std::string line = command + "\n";
  if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
  // The answer ends in "@@STATUS" and a line feed.
  GuestAnswer answer;
  auto deadline = Clock::now() + limit;
  size_t at, end;
  for (;;) {
    // The first "@@" ends the output, so a command must not print one itself.
    at = console_.find("@@");
    // Waiting for the line feed too keeps a status cut in two by a read, such as "@@1" and then
    // "27", from being taken as 1.
    end = at == std::string::npos ? at : console_.find('\n', at);
    if (end != std::string::npos) break;
    if (!readMore(deadline)) {
      // The text is copied, not taken: console_ keeps it, and the status stays -1.
      answer.output = console_;
      return answer;
    }
  }
  answer.output = console_.substr(0, at);
  // For "out\r\n@@3\r\n", at is 5 and end is 9: atoi starts at 7 and stops at the CR, giving 3,
  // and ten characters are erased. What follows them stays for the next call.
  answer.status = std::atoi(console_.c_str() + at + 2);
  console_.erase(0, end + 1);
  // The console turns line feeds into CR LF.
  answer.output.erase(std::remove(answer.output.begin(), answer.output.end(), '\r'),
                      answer.output.end());
  return answer;
}

std::string NetGuest::qmp(const std::string& command) {
  if (qmp_ < 0) {
    qmp_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dir_ / "qmp.sock";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(qmp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
    // QMP accepts other commands only after this one. qmp_ is already set, so the inner call skips
    // the connecting. QEMU's own greeting line has neither "return" nor "error" and is passed
    // over.
    std::string greeting = qmp("{\"execute\":\"qmp_capabilities\"}");
    if (greeting.find("\"return\"") == std::string::npos) return "";
  }
  std::string line = command + "\n";
  if (::write(qmp_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
  // Replies and events, one per line: the first line with a "return" or an "error" answers.
  std::string text;
  auto deadline = Clock::now() + 10s;
  for (;;) {
    size_t nl;
    while ((nl = text.find('\n')) != std::string::npos) {
      std::string reply = text.substr(0, nl);
      text.erase(0, nl + 1);
      if (reply.find("\"return\"") != std::string::npos ||
          reply.find("\"error\"") != std::string::npos)
        return reply;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{qmp_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buffer[4096];
    ssize_t n = ::read(qmp_, buffer, sizeof buffer);
    if (n <= 0) return "";
    text.append(buffer, static_cast<size_t>(n));
  }
}

bool NetGuest::reconnect(const std::string& sessionSocket, std::string* why) {
  std::string old = std::to_string(generation_);
  std::string next = std::to_string(++generation_);
  // The new pair is added stream first, because the hub port names it; the old pair goes in the
  // reverse order. From generation 0 this deletes p0 and s0, then adds s1 and p1. The port "nic"
  // stays in hub 0 throughout, so the guest keeps its device.
  for (const std::string& command :
       {"{\"execute\":\"netdev_del\",\"arguments\":{\"id\":\"p" + old + "\"}}",
        "{\"execute\":\"netdev_del\",\"arguments\":{\"id\":\"s" + old + "\"}}",
        "{\"execute\":\"netdev_add\",\"arguments\":{\"type\":\"stream\",\"id\":\"s" + next +
            "\",\"server\":false,\"addr\":{\"type\":\"unix\",\"path\":\"" + sessionSocket + "\"}}}",
        "{\"execute\":\"netdev_add\",\"arguments\":{\"type\":\"hubport\",\"id\":\"p" + next +
            "\",\"hubid\":0,\"netdev\":\"s" + next + "\"}}"}) {
    std::string reply = qmp(command);
    // A refusal and an empty reply both end here, with the earlier commands in force and
    // generation_ already raised.
    if (reply.find("\"return\"") == std::string::npos) {
      *why = command + ": " + (reply.empty() ? "no reply" : reply);
      return false;
    }
  }
  return true;
}

}  // namespace tavik::testing
