#pragma once

// The one Unix-socket exchange the tools make: connect, send the text, read until the other side
// closes. Errors come back as texts that name the path and the system's reason.

#include <sys/types.h>

#include <optional>
#include <string>

#include "os/unique_fd.h"

namespace tavik::tools {

// Who is at the other end of the connection, as the kernel saw it at connect time.
struct PeerIds {
  pid_t pid = 0;
  uid_t uid = 0;
};

struct Exchange {
  bool connected = false;       // false: `error` says why nothing was sent
  std::string reply;            // everything read until the other side closed
  std::string error;            // set when the connection could not be made or the send failed
  std::optional<PeerIds> peer;  // the server's process and user, when the kernel told
};

enum class SendEnd { kKeepOpen, kHalfClose };

// Connects to the socket at `path`, sends `text` and reads what comes back until end of stream.
// With kHalfClose the sending side is shut down after the text, for servers that read until then.
// A send that fails after a reply has begun is not an error: a server may answer before it reads.
Exchange exchange(const std::string& path, const std::string& text, SendEnd end);

// A reply that may come with a descriptor (SCM_RIGHTS), as "vmnet.attach" answers.
struct DescriptorExchange {
  Exchange text;
  os::UniqueFd descriptor;      // the one descriptor that came with the reply; empty when none came
  int descriptorsReceived = 0;  // how many came in all; any beyond the first are closed
  bool controlTruncated = false;  // the kernel dropped descriptors that did not fit
};

// As exchange() with kKeepOpen, reading with recvmsg: a descriptor sent with any part of the
// reply is taken, close-on-exec.
DescriptorExchange exchangeForDescriptor(const std::string& path, const std::string& text);

// Sends one byte of data with `descriptor` attached (SCM_RIGHTS) on the socket `socketFd`, as a
// network helper hands its device to QEMU. False, with the reason, when the send fails.
bool sendDescriptor(int socketFd, int descriptor, std::string* error);

}  // namespace tavik::tools
