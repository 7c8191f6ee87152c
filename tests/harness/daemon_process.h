#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavik::testing {

// The built daemon (or a copy of it), path known at build time.
std::string daemonBinary();

struct DaemonOptions {
  std::string binary = daemonBinary();
  std::vector<std::string> args;  // after argv[0]
  std::vector<std::string> env;   // "NAME=value"; PATH is always passed
  uid_t uid = 0;                  // run as this user (and group) when not 0
};

// A daemon started by a test, killed and reaped when it goes. Its standard error goes to a file
// that output() reads.
class DaemonProcess {
 public:
  static std::unique_ptr<DaemonProcess> start(const DaemonOptions& options = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const;
  // Waits until the output holds the text; false at the timeout.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until a Unix socket listens at the path.
  bool waitForSocket(const std::string& path,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The exit status once the daemon has exited; nothing at the timeout (or on a signal).
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();

 private:
  DaemonProcess() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string outputPath_;
};

// Whether a Unix socket listens at the path, in this network namespace.
bool isListening(const std::string& path);

// A directory under /tmp that is removed with everything in it when the value goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tavik::testing
