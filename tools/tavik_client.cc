// tavik-client: sends one request to the daemon and prints its reply.
//
//   tavik-client [--socket PATH] [--raw] REQUEST
//
// REQUEST is a JSON object ('{"v": 1, "op": "list"}'), or an op with key=value fields, which
// makes {"v": 1, "op": OP, key: value...}; a value that reads as JSON (a number, true, a quoted
// text) is taken as such, anything else as text:
//   tavik-client list
//   tavik-client capture vendorId=1452 productId=4776 serial=ABC123
//   tavik-client vmnet.stop id=0F2E8C8A-5B7A-4C1D-9E0B-2A6F1C3D4E5F
// The reply is pretty-printed, or written as it came with --raw. Exit status 0 when the reply
// has "ok" true, 1 when it has not, 2 when no reply came.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/json.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tavik-client [--socket PATH] [--raw] REQUEST\n"
               "  REQUEST: a JSON object, or an op followed by key=value fields\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using tavik::Json;
  std::string path = "/var/run/tavik-usb-helper.sock";
  if (const char* env = std::getenv("TAVIK_USB_HELPER_SOCKET"); env && *env) path = env;
  bool raw = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
    if (std::strcmp(argv[i], "--raw") == 0) {
      raw = true;
    } else if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();

  Json request;
  if (argv[i][0] == '{') {
    auto parsed = tavik::parseJson(argv[i]);
    if (!parsed || !parsed->is_object()) {
      std::fprintf(stderr, "tavik-client: not a JSON object: %s\n", argv[i]);
      return 2;
    }
    request = *parsed;
  } else {
    request = {{"v", 1}, {"op", argv[i]}};
    for (++i; i < argc; ++i) {
      const char* eq = std::strchr(argv[i], '=');
      if (!eq) return usage();
      std::string key(argv[i], static_cast<size_t>(eq - argv[i]));
      auto value = tavik::parseJson(eq + 1);
      request[key] = value ? *value : Json(eq + 1);
    }
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "tavik-client: cannot connect to %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return 2;
  }
  std::string line = tavik::compactText(request) + "\n";
  // A refused client is answered before its request is read, and the daemon may have closed
  // the connection by the time the request goes out: the reply is still there to be read.
  bool sent =
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  int sendError = errno;
  std::string reply;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (reply.empty()) {
    if (!sent) {
      std::fprintf(stderr, "tavik-client: send: %s\n", std::strerror(sendError));
    } else {
      std::fprintf(stderr, "tavik-client: no reply\n");
    }
    return 2;
  }
  auto parsed = tavik::parseJson(reply);
  if (raw || !parsed) {
    std::fwrite(reply.data(), 1, reply.size(), stdout);
  } else {
    std::printf("%s\n", parsed->dump(2, ' ', false, Json::error_handler_t::replace).c_str());
  }
  return parsed && parsed->value("ok", false) ? 0 : 1;
}
