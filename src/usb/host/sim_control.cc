/*
 * Turns JSON text into calls on a simulated USB host. A line read from the control socket is
 * parsed, dispatched by its "op" and answered with one line of JSON. A single thread accepts a
 * client, serves it until it ends and then takes the next one, so commands from the socket reach
 * the host one at a time. Device descriptions from a file take another path, through attachDevices
 * to the host's attachAll. DaemonUsbHost joins the two and reads the file before it opens the
 * socket, so a control client finds the file's devices already on the bus.
 */
#include "usb/host/sim_control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "core/log.h"

namespace tavik::usb::host {
namespace {

// Bounds the bytes kept while waiting for a line feed. It is compared between reads of up to 4096
// bytes, so the buffer may pass it by at most one read.
constexpr size_t kMaxCommandBytes = 1 << 20;
constexpr size_t kMaxDevicesFileBytes = 4 << 20;

Json failure(const std::string& error) {
  return errorReply(error);
}
// Fits the host's convention that an empty text means success and any other text is the reason for
// the refusal.
Json outcome(const std::string& error) {
  return error.empty() ? Json{{"ok", true}} : failure(error);
}

// Parsed JSON holds a whole number without a minus sign as unsigned, so 7 passes while -7, 7.0 and
// "7" are refused before any conversion can wrap.
bool readLocation(const Json& command, uint32_t* location) {
  auto it = command.find("location");
  if (it == command.end() || !it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFFFFFF) {
    return false;
  }
  *location = static_cast<uint32_t>(it->get<uint64_t>());
  return true;
}

// A whole number from low to high; nothing when absent, of another type or out of range.
std::optional<int64_t> readInt(const Json& command, const char* name, int64_t low, int64_t high) {
  auto it = command.find(name);
  if (it == command.end() || !it->is_number_integer()) return std::nullopt;
  // Checked before the conversion to int64_t, which would wrap: 18446744073709551615 would become
  // -1 and pass a range that begins below zero. The bound itself is cast to unsigned, so high must
  // not be negative.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(high)) {
    return std::nullopt;
  }
  int64_t value = it->get<int64_t>();
  if (value < low || value > high) return std::nullopt;
  return value;
}

// The command's field, or null when it has none; a reference, as the field may be large.
const Json& fieldOf(const Json& command, const char* name) {
  // Static, so that the reference returned for an absent field stays valid; otherwise the result
  // points into the command and lasts as long as it.
  static const Json kNull;
  auto it = command.find(name);
  return it == command.end() ? kNull : *it;
}

// A socket may take only part of the text, so the rest is offered again until nothing is left.
// False means the connection is of no more use, which includes a send that ran into its time
// limit.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Json runControlCommand(SimulatedUsbHost& host, const Json& command) {
  if (!command.is_object() || !command.contains("op") || !command["op"].is_string()) {
    return failure("a command is an object with an \"op\"");
  }
  const auto& op = command["op"].get_ref<const std::string&>();
  if (op == "tree") {
    Json reply = host.tree();
    reply["ok"] = true;
    return reply;
  }
  if (op == "attach") {
    auto attached = host.attach(fieldOf(command, "device"));
    if (!attached.error.empty()) return failure(attached.error);
    return Json{{"ok", true}, {"location", attached.location}, {"registryId", attached.registryId}};
  }
  if (op == "scriptResults") {
    // A result code as an unsigned 32-bit value or as the signed value of the same bits.
    std::optional<int64_t> codes[2];
    const char* names[2] = {"enumeration", "notification"};
    // Both codes are read before either is applied, so a bad "notification" leaves "enumeration"
    // unscripted as well.
    for (int k = 0; k < 2; ++k) {
      if (!command.contains(names[k])) continue;
      // The range joins the signed and the unsigned spelling of 32 bits: -536870212 and 3758097084
      // both stand for 0xE00002BC.
      codes[k] = readInt(command, names[k], INT32_MIN, UINT32_MAX);
      if (!codes[k]) {
        return failure(std::string("\"") + names[k] + "\" is a result code, a 32-bit number");
      }
    }
    if (codes[0]) host.scriptEnumerationResult(static_cast<ReturnCode>(*codes[0]));
    if (codes[1]) host.scriptNotificationResult(static_cast<ReturnCode>(*codes[1]));
    return Json{{"ok", true}};
  }

  // The operations from here on name a device. An unknown "op" also comes through here, so without
  // a location the answer is about the location and not about the command.
  uint32_t location = 0;
  if (!readLocation(command, &location)) return failure("\"location\" is required");
  if (op == "detach") return outcome(host.detach(location));
  if (op == "change") return outcome(host.change(location, fieldOf(command, "behaviour")));
  if (op == "openClient" || op == "closeClient") {
    auto pid = readInt(command, "pid", 1, INT32_MAX);
    if (!pid) return failure("\"pid\" is required");
    if (op == "closeClient") {
      return outcome(host.closeUserClient(location, static_cast<int32_t>(*pid)));
    }
    const Json& name = fieldOf(command, "name");
    if (!name.is_null() && !name.is_string()) return failure("\"name\" is a text");
    return outcome(host.openUserClient(location, static_cast<int32_t>(*pid),
                                       name.is_string() ? name.get<std::string>() : "client"));
  }
  if (op == "terminateInterface") {
    auto number = readInt(command, "interface", 0, 0xFF);
    if (!number) return failure("\"interface\" is required");
    return outcome(host.terminateInterface(location, static_cast<int>(*number)));
  }
  return failure("unknown command");
}

std::string runControlLine(SimulatedUsbHost& host, std::string_view line) {
  auto command = parseJson(line);
  Json reply = command ? runControlCommand(host, *command) : failure("bad json");
  return compactText(reply) + "\n";
}

std::unique_ptr<SimControlServer> SimControlServer::start(SimulatedUsbHost& host,
                                                          const std::string& path,
                                                          std::string* error) {
  sockaddr_un address{};
  // The size must stay below the array's, so that at least one of the zeros from the
  // initialisation remains after the path as its end.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *error = "control socket path is empty or too long";
    return nullptr;
  }
  struct stat existing {};
  // lstat does not follow links, so a symbolic link to a socket is refused too. A socket left at
  // the path has to go, as bind fails on a name that exists.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      *error = "something other than a socket is at the control socket path";
      return nullptr;
    }
    ::unlink(path.c_str());
  }
  os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Nobody can connect before listen(), so the mode is set before anyone could use the socket.
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
    *error = std::string("control socket: ") + std::strerror(errno);
    return nullptr;
  }
  auto server = std::unique_ptr<SimControlServer>(new SimControlServer(host, std::move(fd), path));
  // The thread uses a plain pointer to the server, which holds because the destructor joins the
  // thread before the members are destroyed.
  server->thread_ = std::thread([s = server.get()] { s->serve(); });
  return server;
}

SimControlServer::SimControlServer(SimulatedUsbHost& host, os::UniqueFd listener, std::string path)
    : host_(host), listener_(std::move(listener)), path_(std::move(path)) {}

SimControlServer::~SimControlServer() {
  ::shutdown(listener_.get(), SHUT_RDWR);  // wakes the accept
  // Also waits for a connection that is being served; one whose client is silent ends when its
  // read times out.
  if (thread_.joinable()) thread_.join();
  ::unlink(path_.c_str());
}

void SimControlServer::serve() {
  for (;;) {
    int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // These two errors concern one attempt to accept. Others, such as the one that follows the
      // destructor's shutdown, end the thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    os::UniqueFd connection(client);
    // The limit counts for each read or write, not for the connection as a whole.
    timeval limit{10, 0};  // a silent client does not hold the bus up for long
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    serveConnection(client);
  }
}

void SimControlServer::serveConnection(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    size_t newline;
    // Answers all complete lines before reading again, so several commands sent at once get their
    // replies in order. What follows the last line feed waits for more, and is dropped if the
    // client closes first.
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string reply = runControlLine(host_, std::string_view(pending).substr(0, newline));
      pending.erase(0, newline + 1);
      if (!writeAll(fd, reply)) return;
    }
    if (pending.size() > kMaxCommandBytes) {
      writeAll(fd, compactText(failure("command too long")) + "\n");
      return;
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buffer, static_cast<size_t>(n));
  }
}

std::string attachDevices(SimulatedUsbHost& host, std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return "not JSON";
  Json devices;
  if (!parsed->is_object()) {
    // An array goes on as it is; a bare value such as 5 also lands here and is refused by the
    // array check below.
    devices = std::move(*parsed);
  } else if (parsed->contains("devices")) {
    devices = std::move((*parsed)["devices"]);
  } else {
    devices.push_back(std::move(*parsed));  // one device
  }
  if (!devices.is_array()) return "no device, list of devices or {\"devices\": [...]}";
  return host.attachAll(devices);
}

std::string attachDevicesFromFile(SimulatedUsbHost& host, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // One byte more than is allowed: if it gets filled, the file is too large, and an endless source
  // is still read only this far.
  std::string text(kMaxDevicesFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets both the fail and the end-of-file state, so failure
  // without end-of-file is what marks a read error or a file that did not open.
  if (!in && !in.eof()) return "cannot read " + path;
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxDevicesFileBytes) return path + ": larger than 4 MiB";
  std::string error = attachDevices(host, text);
  return error.empty() ? "" : path + ": " + error;
}

DaemonUsbHost::DaemonUsbHost(const char* devicesFile, const char* controlPath) {
  if (devicesFile && *devicesFile) {
    std::string error = attachDevicesFromFile(*this, devicesFile);
    if (!error.empty()) logLine("usb simulator: %@", error);
  }
  if (controlPath && *controlPath) {
    std::string error;
    control_ = SimControlServer::start(*this, controlPath, &error);
    if (!control_) logLine("usb simulator: %@", error);
  }
}

// Members of this class are destroyed before its base, so control_ has joined its thread while the
// host that thread works on still exists.
DaemonUsbHost::~DaemonUsbHost() = default;

}  // namespace tavik::usb::host
