#pragma once

// tavik-net-helper: the program QEMU runs as a network helper (`-nic bridge,br=NAME,helper=PATH`).
// QEMU starts it as the user with `--use-vnet --fd=N --br=NAME`, waits for it, and takes one
// descriptor from the socket N. The helper asks the daemon for a hand-over session
// ("vmnet.attach"), receives the session's TAP queue with the reply and passes it on to QEMU.
// `--br=shared` is the shared network; any other NAME is bridged onto the interface NAME, as
// "vmnet.interfaces" lists it. A refusal is the daemon's error on standard error (QEMU shows it)
// and exit status 1, so QEMU does not start.

#include <sys/types.h>

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tavik::tools {

inline constexpr int kHelperExitOk = 0;
inline constexpr int kHelperExitRefused = 1;  // the daemon said no, or could not be reached
inline constexpr int kHelperExitUsage = 2;

// The bridge name that means the shared network.
inline constexpr const char* kSharedBridge = "shared";

struct HelperOptions {
  bool help = false;
  bool version = false;
  bool useVnet = false;    // --use-vnet: QEMU expects the virtio-net header on the device
  int fd = -1;             // --fd=N: the socket QEMU takes the descriptor from
  std::string bridge;      // --br=NAME
  std::string socketPath;  // --socket=PATH, else the default given to the parser
  std::string id;          // --id=VM-ID, optional
  std::string mac;         // --mac=MAC, optional
};

struct HelperParse {
  HelperOptions options;
  std::string error;  // not empty: a usage error, said in these words
};

// Options as QEMU writes them (`--name=value`) or as two words (`--name value`).
HelperParse parseHelperArgs(const std::vector<std::string>& args, const std::string& defaultSocket);

std::string helperHelp();

// The "vmnet.attach" request for these options, the engine's pid in "pid" when it is above 0.
Json attachRequest(const HelperOptions& options, pid_t enginePid);

// What the helper needs to know of a process to find the engine among its ancestors.
struct ProcessFacts {
  pid_t parent = 0;        // 0 when the process cannot be read
  std::string executable;  // the file name of its executable, e.g. "dash"
};
using ProcessLookup = std::function<ProcessFacts(pid_t)>;

// The facts /proc has about a process.
ProcessFacts procFacts(pid_t pid);

// The engine that ran the helper: its parent, or, when the parent is a shell (QEMU runs a helper
// string with blanks through /bin/sh -c), the first ancestor past the shells.
pid_t engineAncestor(pid_t parent, const ProcessLookup& lookup);

// The MAC of the engine's NIC that this helper serves, read from QEMU's command line: the one
// `-nic` or `-netdev` with a helper and this bridge (QEMU's br0 when none is named), and its
// `mac=` (a -netdev's through the `-device` that names it). A NIC without one has QEMU's default,
// 52:54:00:12:34:56, when it is the command line's only NIC. Lower-case; nothing when the line
// names no such NIC or more than one.
std::optional<std::string> engineNicMac(const std::vector<std::string>& engineArgs,
                                        const std::string& bridge);

// A process's command line, from /proc; empty when it cannot be read.
std::vector<std::string> procCommandLine(pid_t pid);

struct HelperStreams {
  std::ostream& out;
  std::ostream& err;
};

// The whole program: parse, ask the daemon, pass the descriptor; returns the exit status.
// Without --mac the request names the MAC engineNicMac() finds in `engineArgs`, so that the
// session's port passes the guest's frames; failing that, the daemon's derived MAC, with a word
// on standard error.
int runNetHelper(const std::vector<std::string>& args, const std::string& defaultSocket,
                 pid_t enginePid, const std::vector<std::string>& engineArgs,
                 HelperStreams streams);

}  // namespace tavik::tools
