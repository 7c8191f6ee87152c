/*
 * Boots a QEMU guest and drives it over two Unix sockets: one speaks QMP to the emulator, the
 * other reaches an agent that runs shell commands inside the guest. Booting builds the initramfs,
 * starts QEMU, connects to both sockets, then waits for the agent's ready line and the USB
 * devices. Both streams are read alike: raw bytes collect in a buffer, complete pieces are cut
 * from its front, and the rest stays for the next call. These reads end at steady-clock deadlines.
 * Requests on a stream go one at a time, because each call reads on until its own answer.
 */
#include "vm/guest_vm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/unix_socket.h"

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kQemu = "/usr/bin/qemu-system-x86_64";

// The newest kernel image under /boot that this user can read and whose modules are installed.
std::string kernelVersion() {
  std::vector<std::string> versions;
  std::error_code ignored;
  // With the error code, a /boot that cannot be opened gives an empty loop and so an empty
  // version, not an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/boot", ignored)) {
    std::string name = entry.path().filename();
    if (name.rfind("vmlinuz-", 0) != 0) continue;
    // 8 is the length of "vmlinuz-": "vmlinuz-6.1.0-18-amd64" gives "6.1.0-18-amd64", which also
    // names the directory under /lib/modules.
    std::string version = name.substr(8);
    if (::access(entry.path().c_str(), R_OK) == 0 &&
        std::filesystem::exists("/lib/modules/" + version + "/modules.dep", ignored))
      versions.push_back(version);
  }
  std::sort(versions.begin(), versions.end());
  return versions.empty() ? "" : versions.back();
}

bool executable(const char* path) {
  return ::access(path, X_OK) == 0;
}

// Starts a program with its standard input from /dev/null and its output going to the file. It
// never outlives the test, even when the test dies. Its pid, -1 when it could not be forked.
pid_t spawn(const std::vector<std::string>& args, const std::string& outputPath) {
  // Built before the fork, so that the child has little left to do but system calls. The pointers
  // refer to the strings in args, which must stay unchanged until execv.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  // The parent leaves here, with the child's pid or with -1; only the child runs the lines below.
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // _exit skips the exit handlers and the stdio buffers that the child copied from the test
  // process. The caller sees 126 when a file could not be opened and 127 when the program could
  // not be executed.
  if (in < 0 || out < 0) ::_exit(126);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);
  // A descriptor from 0 to 2 is itself a standard stream of the child, so closing it would take
  // that stream away again.
  if (in > STDERR_FILENO) ::close(in);
  if (out > STDERR_FILENO) ::close(out);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Runs a program to its end; its exit status, -1 when it did not exit by itself.
int runProgram(const std::vector<std::string>& args, const std::string& outputPath) {
  pid_t pid = spawn(args, outputPath);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as empty text, so failure messages can include logs that do
// not exist yet.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads what the descriptor has into buffer, waiting until the deadline for the first bytes;
// false at the deadline or the end of the stream.
bool readSome(int fd, std::string* buffer, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The time left is cut to whole milliseconds and computed again after each interruption. With
    // 0.4 ms left the count is 0 and the call gives up, even if bytes are waiting.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A closed peer also wakes poll; read first delivers what is still queued and then returns 0,
    // which ends the stream here.
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// send may take only part of the text, so the loop goes on from what was accepted. MSG_NOSIGNAL
// makes a closed peer an error return; otherwise SIGPIPE would end the test process.
bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A Unix socket that QEMU creates as it starts: retried until the deadline.
int connectWhenThere(const std::string& path, Clock::time_point deadline) {
  for (;;) {
    int fd = connectTo(path);
    // The deadline is checked after the attempt, so there is at least one try even when it has
    // already passed.
    if (fd >= 0 || Clock::now() >= deadline) return fd;
    std::this_thread::sleep_for(20ms);
  }
}

// The guest mounts fresh file systems on /run and /tmp over the host's root; the project's
// directories, which the guest runs the daemon, the client and the agent from, stay visible there
// when they lie under one of them (a checkout in /tmp): named on the kernel's command line.
std::string keptDirectories() {
  auto hidden = [](const std::string& dir) {
    // The kernel splits its command line at white space, so a path containing some could not be
    // passed as one parameter.
    return (dir.starts_with("/tmp/") || dir.starts_with("/run/")) &&
           dir.find_first_of(" \t\n") == std::string::npos;
  };
  const std::string source = TAVIK_SOURCE_DIR, binary = TAVIK_BINARY_DIR;
  std::string kept;
  if (hidden(source)) kept += " tavik.keep=" + source;
  // A binary directory inside a kept source directory is already covered. The added slashes
  // compare whole path components: with source /tmp/a, /tmp/a/build is covered but /tmp/ab gets
  // its own parameter.
  if (hidden(binary) && !(hidden(source) && (binary + "/").starts_with(source + "/"))) {
    kept += " tavik.keep=" + binary;
  }
  return kept;
}

}  // namespace

std::string vmUnavailableReason() {
  if (!executable(kQemu)) return std::string(kQemu) + " is missing (Debian qemu-system-x86)";
  if (kernelVersion().empty())
    return "no readable kernel image under /boot with its modules (Debian linux-image-amd64)";
  if (!executable("/bin/busybox")) return "/bin/busybox is missing (Debian busybox-static)";
  if (!executable("/usr/bin/cpio")) return "/usr/bin/cpio is missing (Debian cpio)";
  return "";
}

// Inside single quotes the shell takes everything literally except the quote itself, which is
// written as: close, escaped quote, reopen. So it's becomes 'it'\''s', and an empty text becomes
// '', still one word.
std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::unique_ptr<QmpClient> QmpClient::connect(const std::string& path,
                                              std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  int fd = connectWhenThere(path, deadline);
  if (fd < 0) return nullptr;
  // From here the client owns the descriptor, and the early returns below close it through the
  // destructor.
  std::unique_ptr<QmpClient> client(new QmpClient(fd));
  // QEMU speaks first. The greeting must be consumed before any command, because execute() would
  // take it for the reply: it is not an event. QEMU then accepts other commands only after
  // qmp_capabilities.
  auto greeting = client->next(deadline);
  if (!greeting || !greeting->contains("QMP")) return nullptr;
  if (!client->execute("qmp_capabilities").contains("return")) return nullptr;
  return client;
}

QmpClient::~QmpClient() {
  ::close(fd_);
}

// Messages are one per line. Complete lines already buffered are returned without looking at the
// deadline, an incomplete one stays in buffer_ until its end arrives, and a line that does not
// parse is skipped.
std::optional<Json> QmpClient::next(Clock::time_point deadline) {
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (auto message = parseJson(line)) return message;
      continue;
    }
    if (!readSome(fd_, &buffer_, deadline)) return std::nullopt;
  }
}

Json QmpClient::execute(const std::string& command, const Json& arguments,
                        std::chrono::milliseconds timeout) {
  Json message = {{"execute", command}};
  if (!arguments.empty()) message["arguments"] = arguments;
  if (!writeAll(fd_, compactText(message) + "\n")) return {{"error", "qmp: send failed"}};
  auto deadline = Clock::now() + timeout;
  while (auto reply = next(deadline)) {
    // Replies are not matched by an id: the first message that is not an event counts as the
    // answer. Events in between are queued, since DEVICE_DELETED may well come before the reply to
    // the command that caused it.
    if (reply->contains("event"))
      events_.push_back(*reply);
    else
      return *reply;
  }
  return {{"error", "qmp: no reply to " + command}};
}

bool QmpClient::waitForEvent(const std::string& name, const std::string& device,
                             std::chrono::milliseconds timeout) {
  auto matches = [&](const Json& event) {
    return event.value("event", "") == name && event.contains("data") &&
           event["data"].value("device", "") == device;
  };
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The queue is searched before the socket is read, as the event may have arrived during an
    // earlier execute(). A match is removed, so that a second unplug of the same device waits for
    // its own event; others stay queued.
    auto seen = std::find_if(events_.begin(), events_.end(), matches);
    if (seen != events_.end()) {
      events_.erase(seen);
      return true;
    }
    auto message = next(deadline);
    if (!message) return false;
    if (message->contains("event")) events_.push_back(*message);
  }
}

std::unique_ptr<GuestVm> GuestVm::boot(std::string* why) {
  std::unique_ptr<GuestVm> vm(new GuestVm);
  std::string version = kernelVersion();
  std::string initramfs = vm->dir_ / "initramfs.cpio";
  if (runProgram({"/bin/sh", TAVIK_SOURCE_DIR "/scripts/vm/make-initramfs.sh", version, initramfs},
                 vm->dir_ / "initramfs.log") != 0) {
    *why = "make-initramfs.sh failed: " + fileText(vm->dir_ / "initramfs.log");
    return nullptr;
  }
  std::string mtpRoot = vm->dir_ / "mtp";
  ::mkdir(mtpRoot.c_str(), 0755);
  std::ofstream(mtpRoot + "/hello.txt") << "a file for the MTP device\n";

  // TCG only: KVM does not boot this kernel on these machines, and the test must not depend on
  // the modes udev gives /dev/kvm.
  // clang-format off
  std::vector<std::string> args = {
      kQemu, "-accel", "tcg", "-m", "512", "-smp", "1",
      "-nodefaults", "-display", "none", "-no-reboot",
      "-kernel", "/boot/vmlinuz-" + version,
      "-initrd", initramfs,
      "-append", "console=ttyS0 panic=-1 quiet" + keptDirectories(),
      "-serial", "file:" + (vm->dir_ / "console.log"),
      "-qmp", "unix:" + (vm->dir_ / "qmp.sock") + ",server=on,wait=off",
      "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
      "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
      "-device", "virtio-serial-pci",
      "-chardev", "socket,id=ctl,path=" + (vm->dir_ / "control.sock") + ",server=on,wait=off",
      "-device", "virtserialport,chardev=ctl,name=tavik.ctl",
      "-device", "qemu-xhci,id=xhci",
      "-device", "usb-kbd,bus=xhci.0,port=1,id=kbd",
      "-device", "usb-tablet,bus=xhci.0,port=2,id=tablet",
      "-device", "usb-mtp,bus=xhci.0,port=3,id=mtp,readonly=on,rootdir=" + mtpRoot,
  };
  // clang-format on
  std::string qemuLog = vm->dir_ / "qemu.log";
  // QEMU keeps running, so it is spawned and not waited for. On a kernel panic, panic=-1 reboots
  // at once and -no-reboot turns that into an exit of QEMU; the control stream then ends and
  // boot() fails without sitting out the deadline.
  pid_t pid = spawn(args, qemuLog);
  if (pid < 0) {
    *why = "fork failed";
    return nullptr;
  }
  // Once the pid is stored, each return of nullptr below also kills and reaps QEMU through the
  // destructor.
  vm->qemu_ = pid;

  auto fail = [&](const std::string& reason) {
    *why = reason + "\n-- qemu:\n" + fileText(qemuLog) + "\n-- console:\n" + vm->console();
    return nullptr;
  };
  // The 90 s cover everything up to the ready line, including the up to 20 s spent connecting to
  // QMP.
  auto deadline = Clock::now() + 90s;
  vm->qmp_ = QmpClient::connect(vm->dir_ / "qmp.sock", 20s);
  if (!vm->qmp_) return fail("no QMP connection");
  vm->control_ = connectWhenThere(vm->dir_ / "control.sock", deadline);
  if (vm->control_ < 0) return fail("no control connection");
  std::string ready;
  if (!vm->readUntil("@@ready ", deadline, &ready) || !vm->readUntil("\n", deadline, &ready))
    return fail("the guest's agent did not start");
  // Both reads append to the same string, which may begin with other bytes, hence the search. 8 is
  // the length of "@@ready ", and atof stops at the line feed.
  vm->readyAfter_ = std::atof(ready.substr(ready.find("@@ready ") + 8).c_str());

  // The controller enumerates its devices after the agent is up; wait for their drivers.
  GuestResult devices = vm->run(
      "for i in $(seq 200); do "
      "case $(readlink /sys/bus/usb/devices/1-1:1.0/driver)$(readlink "
      "/sys/bus/usb/devices/1-2:1.0/driver) in *usbhid*usbhid) "
      "[ -e /sys/bus/usb/devices/1-3:1.0 ] && exit 0;; esac; sleep 0.1; done; exit 1",
      30s);
  // The loop joins both driver links into one word, so the pattern needs usbhid twice, for
  // keyboard and tablet. The MTP device only has to show its interface. 200 rounds of 0.1 s make
  // about 20 s of sleep, inside the 30 s limit; status 1 means the rounds ran out, -1 that no
  // answer came.
  if (devices.status != 0) return fail("the USB devices did not come up: " + devices.output);
  return vm;
}

GuestVm::~GuestVm() {
  qmp_.reset();
  if (control_ >= 0) ::close(control_);
  // The check matters when boot() failed before the fork: kill with pid -1 would signal every
  // process this user may signal. QEMU is reaped here, before the members, dir_ among them, are
  // destroyed.
  if (qemu_ > 0) {
    ::kill(qemu_, SIGKILL);
    while (::waitpid(qemu_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// Appends to text everything up to and including the marker and keeps what follows in pending_. On
// failure text is unchanged and the bytes read so far stay in pending_.
bool GuestVm::readUntil(const std::string& marker, Clock::time_point deadline, std::string* text) {
  for (;;) {
    size_t at = pending_.find(marker);
    if (at != std::string::npos) {
      *text += pending_.substr(0, at + marker.size());
      pending_.erase(0, at + marker.size());
      return true;
    }
    if (!readSome(control_, &pending_, deadline)) return false;
  }
}

GuestResult GuestVm::run(const std::string& command, std::chrono::seconds limit) {
  GuestResult result;
  // A line feed ends a request on the control port, so a command containing one is refused before
  // anything is sent; status stays -1.
  if (command.find('\n') != std::string::npos) {
    result.output = "<a guest command is one line>";
    return result;
  }
  unsigned id = nextId_++;
  // For example "7 30 ls /run": the id, the limit in seconds, then the command as the rest of the
  // line.
  std::string line = std::to_string(id) + " " + std::to_string(limit.count()) + " " + command;
  if (!writeAll(control_, line + "\n")) {
    result.output = "<control port closed>";
    return result;
  }
  // The agent answers with the output, a line feed and "@@ID STATUS".
  auto deadline = Clock::now() + limit + 10s;
  std::string text;
  std::string status;
  // The space after the id keeps a wait for 1 from matching the marker of 12. The first read stops
  // right before the status, which the second one takes up to its line feed. The deadline is 10 s
  // past the limit, leaving the agent time to answer for a command it had to kill.
  if (!readUntil("\n@@" + std::to_string(id) + " ", deadline, &text) ||
      !readUntil("\n", deadline, &status)) {
    result.output = "<no answer from the guest to: " + command + ">";
    return result;
  }
  // Cuts off the marker at its last occurrence, so output that itself contains "\n@@" survives:
  // "0627\n@@7 " gives "0627".
  result.output = text.substr(0, text.rfind("\n@@"));
  result.status = std::atoi(status.c_str());
  return result;
}

std::string GuestVm::output(const std::string& command, std::chrono::seconds limit) {
  GuestResult result = run(command, limit);
  // The status is put into the text so that a failed command cannot pass for one with the expected
  // output: a silent failure gives "<status 1: >", not an empty string.
  if (result.status != 0)
    return "<status " + std::to_string(result.status) + ": " + result.output + ">";
  return result.output;
}

std::string GuestVm::console() const {
  return fileText(dir_ / "console.log");
}

}  // namespace tavik::testing
