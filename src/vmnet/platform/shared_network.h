#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vmnet/platform/dhcp_reservations_linux.h"
#include "vmnet/platform/shared_subnet.h"
#include "vmnet/platform/vmnet.h"

namespace tavik::vmnet::platform {

class KeptProgram;

// The name of the shared network's nftables table (family ip).
inline constexpr const char* kNatTable = "tavik_usb_helper";

// Who runs dnsmasq: the daemon, as its child, or systemd, as a service of its own
// (kDnsmasqUnit), which the daemon asks for (TAVIK_VMNET_DNSMASQ=service, as the daemon's unit
// sets it).
enum class DnsmasqRunner { kChild, kService };
inline constexpr const char* kDnsmasqRunnerSetting = "TAVIK_VMNET_DNSMASQ";
inline constexpr const char* kDnsmasqUnit = "tavik-usb-helper-dhcp.service";

struct SharedNetworkOptions {
  SharedSubnet subnet = kDefaultSharedSubnet;
  // Why the subnet setting was refused; while not empty, shared starts fail.
  std::string refusal;
  // Holds dnsmasq's lease file, so that a MAC keeps its address across sessions and restarts.
  std::string runDirectory = "/run/tavik-usb-helper";
  std::string dnsmasq = "/usr/sbin/dnsmasq";
  DnsmasqRunner dnsmasqRunner = DnsmasqRunner::kChild;
  // Why the runner setting was refused; while not empty, no dnsmasq is started.
  std::string dnsmasqRefusal;
  std::string nft = "/usr/sbin/nft";
};

// The subnet from TAVIK_VMNET_SHARED_SUBNET when it is set, else the default; dnsmasq's runner
// from TAVIK_VMNET_DNSMASQ ("service" or "child", the default).
SharedNetworkOptions sharedNetworkOptionsFromEnvironment();

// The platform's shared network on Linux: the shared bridge with the host's address of the
// subnet, a DHCP server and DNS forwarder on it (dnsmasq, kept running by the daemon or by
// systemd), NAT of the subnet out of every other interface (an nftables table of the daemon's
// own) and IPv4 forwarding.
//
// Made on the first shared start, not at the daemon's start: a daemon that only captures USB
// devices runs no DHCP server and leaves the host's firewall and forwarding alone. The
// destructor ends dnsmasq and removes the table and the bridge; a daemon that was killed leaves
// no dnsmasq (the daemon's child dies with it; systemd's service ends with the daemon's unit or
// is replaced by the next daemon's), and the next daemon's start removes its bridge and table
// (removeLeftovers()) unless a shared interface it took back goes on with them.
// Thread-safe.
class SharedNetwork {
 public:
  SharedNetwork(std::string bridge, SharedNetworkOptions options);
  ~SharedNetwork();
  SharedNetwork(const SharedNetwork&) = delete;
  SharedNetwork& operator=(const SharedNetwork&) = delete;

  // Makes the network ready for one more shared interface: kSuccess once the bridge is up with
  // the host's address. Refused (kSharingServiceBusy, with a log line naming it) while another
  // interface of the host uses an address of the subnet; then nothing is made. The NAT table,
  // forwarding and dnsmasq come with the first success; what of them is missing or fails is
  // said in one log line, and the link works all the same.
  Status prepare();

  // Before the first prepare(): removes the bridge and the NAT table a killed run left. What it
  // removed ("the shared bridge tavik0", ...), for a log line.
  std::vector<std::string> removeLeftovers();

  const std::string& bridge() const { return bridge_; }
  const SharedSubnet& subnet() const { return options_.subnet; }
  // The DHCP server leases only what these reserve: one address per session MAC.
  // Shared with the interfaces that hold a reservation, which may end after the network.
  const std::shared_ptr<DhcpReservations>& reservations() const { return reservations_; }
  // dnsmasq's pid while it runs, else 0.
  pid_t dnsmasqPid() const;

 private:
  // The other interface with an address of the subnet, as "name (a.b.c.d/n)"; empty when none.
  std::string clash() const;
  void startServices();

  std::string bridge_;
  SharedNetworkOptions options_;
  mutable std::mutex mutex_;
  bool bridgeReady_ = false;  // made (or found) with its address by this value
  bool servicesStarted_ = false;
  bool natInstalled_ = false;
  std::unique_ptr<KeptProgram> dnsmasq_;
  std::shared_ptr<DhcpReservations> reservations_;
};

}  // namespace tavik::vmnet::platform
