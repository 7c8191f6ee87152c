#pragma once

// The world outside the host, for the network tests: a network namespace "outside" joined to the
// test's own (the host's) by a veth pair, the host's uplink, with servers of the test's own
// there: a DNS server that knows "outside.test" and hands out addresses by DHCP (the LAN of a
// guest bridged onto the uplink), and a web server whose CGI answers with the address its client
// came from. The host's resolver (/etc/resolv.conf in the test's mount
// namespace) names that DNS server. Everything goes with the value.

#include <sys/types.h>

#include <string>
#include <vector>

#include "harness/daemon_process.h"

namespace tavik::testing {

inline constexpr const char* kUplinkHost = "10.99.0.1";  // the host's end of the uplink
inline constexpr const char* kOutsideAddress = "10.99.0.2";
inline constexpr const char* kOutsideName = "outside.test";
inline constexpr const char* kOutsideLeases = "10.99.0.50,10.99.0.99";  // DHCP on the uplink

// What a shell command printed, standard error included; "<status N>" appended on failure.
std::string shell(const std::string& command);

class OutsideNetwork {
 public:
  OutsideNetwork();
  ~OutsideNetwork();
  OutsideNetwork(const OutsideNetwork&) = delete;
  OutsideNetwork& operator=(const OutsideNetwork&) = delete;

  // Empty when everything is up, else what failed.
  const std::string& error() const { return error_; }
  // Starts a program in the outside namespace, ended (SIGKILL) with this value.
  pid_t startOutside(const std::vector<std::string>& argv);
  // The lease file of the LAN's DHCP server, in the value's own directory: nothing it runs writes
  // the host's (dnsmasq's default, /var/lib/misc/dnsmasq.leases).
  std::string leaseFile() const { return dir_ / "lan.leases"; }

 private:
  std::string error_;
  std::vector<pid_t> servers_;
  TempDir dir_;
};

}  // namespace tavik::testing
