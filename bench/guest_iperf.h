#pragma once

// What the guest benchmarks share: why one cannot run here, the iperf3 command of a run, a
// process's CPU from /proc, and the throughput of one run from iperf3's JSON report.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "core/json.h"
#include "harness/namespaces.h"
#include "net/net_guest.h"

namespace tavik::bench {

inline constexpr const char* kIperf = "/usr/bin/iperf3";

// Why a guest benchmark cannot run (no QEMU, kernel, iperf3, dnsmasq, nft, or no private
// namespaces, which it enters here); empty when it can.
inline std::string guestBenchSkipReason() {
  std::string why = testing::netGuestUnavailableReason();
  if (why.empty() && ::access(kIperf, X_OK) != 0) why = "no iperf3 (Debian iperf3)";
  for (const char* program : {"/usr/sbin/dnsmasq", "/usr/sbin/nft"}) {
    if (why.empty() && ::access(program, X_OK) != 0) why = std::string("no ") + program;
  }
  if (why.empty() && !testing::enterPrivateNamespaces(&why))
    why = "needs root and private namespaces: " + why;
  return why;
}

// One iperf3 TCP run of `seconds` from the host's client to the guest's server (`reverse`: the
// guest sends), its report in JSON. Bounded: a client whose server went quiet would otherwise
// wait (and spin) for minutes.
inline std::string iperfCommand(const std::string& guest, bool reverse, int seconds) {
  return "timeout -s KILL " + std::to_string(seconds + 10) + " " + kIperf +
         " -J --connect-timeout 3000 -c " + guest + " -t " + std::to_string(seconds) +
         (reverse ? " -R" : "") + " 2>/dev/null";
}

// utime + stime of a process, in seconds.
inline double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: the state, then fields 4 to 13, then utime and stime (fields 14 and 15).
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i <= 13; ++i) fields >> skip;
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The receiver's Gbit/s in an iperf3 -J report; 0, with the reason in `error`, for a failed run
// (which has an "error" instead, and an empty "end").
inline double receivedGbits(const std::string& report, std::string* error) {
  auto json = parseJson(report);
  const Json none;
  const Json& end = json && json->is_object() && json->contains("end") ? json->at("end") : none;
  const Json& received =
      end.is_object() && end.contains("sum_received") ? end.at("sum_received") : none;
  double seconds = received.is_object() ? received.value("seconds", 0.0) : 0;
  if (seconds > 0) return received.value("bytes", 0.0) * 8 / seconds / 1e9;
  if (json && json->is_object() && json->contains("error")) {
    *error = json->at("error").is_string() ? json->at("error").get<std::string>() : "?";
  } else {
    *error = report.substr(0, 200);
  }
  return 0;
}

}  // namespace tavik::bench
