#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/log.h"
#include "vmnet/platform/kept_process_linux.h"
#include "vmnet/platform/link_control_linux.h"
#include "vmnet/platform/nft_program_linux.h"
#include "vmnet/platform/port_filter_linux.h"
#include "vmnet/platform/shared_network.h"
#include "vmnet/platform/transient_service_linux.h"

namespace tavik::vmnet::platform {
namespace {

int prefixOf(uint32_t mask) {
  return __builtin_popcount(mask);
}

// The table replaces one an earlier daemon left: adding it first makes the delete succeed
// whether or not there was one, all in one transaction.
//
// Guests are untrusted. Forwarded traffic that touches the bridge passes only as NAT's: out of
// it only from the subnet's own addresses, into it only what belongs to a connection a guest
// made; the rest is dropped and counted. Traffic that does not touch the bridge is left to the
// host's own rules (this table's accept decides nothing for them). On the host itself, guests
// reach DHCP (from 0.0.0.0 too, before they have an address), DNS and ping, and the replies to
// what the host opened; nothing from an address outside the subnet, so that no forged source
// gets the DNS forwarder's answers.
std::string natScript(const std::string& bridge, const SharedSubnet& subnet) {
  std::string net = subnet.text();
  std::string in = "iifname \"" + bridge + "\" ";
  std::string out = "oifname \"" + bridge + "\" ";
  std::string table = std::string("table ip ") + kNatTable;
  return table + "\n" + "delete " + table + "\n" + table +
         " {\n"
         "  chain postrouting {\n"
         "    type nat hook postrouting priority srcnat; policy accept;\n"
         "    ip saddr " +
         net + " ip daddr != " + net + " oifname != \"" + bridge +
         "\" masquerade\n"
         "  }\n"
         "  chain forward {\n"
         "    type filter hook forward priority filter; policy accept;\n"
         "    " +
         in + "ip saddr " + net +
         " accept\n"
         "    " +
         out + "ip daddr " + net +
         " ct state established,related accept\n"
         "    " +
         in +
         "counter drop\n"
         "    " +
         out +
         "counter drop\n"
         "  }\n"
         "  chain input {\n"
         "    type filter hook input priority filter; policy accept;\n"
         "    " +
         in +
         "ip saddr 0.0.0.0 udp dport 67 accept\n"
         "    " +
         in + "ip saddr != " + net +
         " counter drop\n"
         "    " +
         in +
         "ct state established,related accept\n"
         "    " +
         in +
         "udp dport { 53, 67 } accept\n"
         "    " +
         in +
         "tcp dport 53 accept\n"
         "    " +
         in +
         "icmp type echo-request accept\n"
         "    " +
         in +
         "counter drop\n"
         "  }\n"
         "}\n";
}

// The unprivileged user dnsmasq runs as (its own when its package made one, else nobody), with
// what it keeps of root when it drops privileges by itself: binding ports 53 and 67, a DHCP
// socket bound to the bridge, and the ARP entry of a client that has no address yet. The user's
// name goes to *user ("65534" when neither name is known).
KeptProcess::Credentials dnsmasqCredentials(std::string* user) {
  KeptProcess::Credentials c{65534, 65534, 0};
  *user = "65534";
  for (const char* name : {"dnsmasq", "nobody"}) {
    if (passwd* pw = ::getpwnam(name)) {
      c.uid = pw->pw_uid;
      c.gid = pw->pw_gid;
      *user = name;
      break;
    }
  }
  c.capabilities = uint64_t{1} << CAP_NET_BIND_SERVICE | uint64_t{1} << CAP_NET_RAW |
                   uint64_t{1} << CAP_NET_ADMIN;
  return c;
}

// The one line that says what the shared network has: `off` says what does not work, if anything.
void logServicesLine(const std::string& subnet, const std::string& bridge, const std::string& off) {
  if (off.empty()) {
    logLine("vmnet shared network: %@ on %@ with DHCP, DNS and NAT", subnet, bridge);
  } else {
    logLine("vmnet shared network: %@ on %@; %@", subnet, bridge, off);
  }
}

bool enableForwarding(std::string* why) {
  std::ofstream forward("/proc/sys/net/ipv4/ip_forward");
  forward << "1\n";
  forward.flush();
  if (forward) return true;
  *why = std::strerror(errno);
  return false;
}

}  // namespace

SharedNetworkOptions sharedNetworkOptionsFromEnvironment() {
  SharedNetworkOptions options;
  if (const char* runner = std::getenv(kDnsmasqRunnerSetting)) {
    if (std::strcmp(runner, "service") == 0) {
      options.dnsmasqRunner = DnsmasqRunner::kService;
    } else if (std::strcmp(runner, "child") != 0) {
      options.dnsmasqRefusal = std::string(kDnsmasqRunnerSetting) + "=\"" + runner +
                               "\" refused: not \"service\" or \"child\"";
    }
  }
  const char* value = std::getenv(kSharedSubnetSetting);
  if (value == nullptr) return options;
  std::string why;
  if (auto subnet = parseSharedSubnet(value, &why)) {
    options.subnet = *subnet;
  } else {
    options.refusal = std::string(kSharedSubnetSetting) + "=\"" + value + "\" refused: " + why;
  }
  return options;
}

SharedNetwork::SharedNetwork(std::string bridge, SharedNetworkOptions options)
    : bridge_(std::move(bridge)),
      options_(std::move(options)),
      reservations_(std::make_shared<DhcpReservations>(options_.runDirectory, options_.subnet)) {
  if (!options_.refusal.empty()) {
    logLine("vmnet shared network: %@; shared starts fail until it is mended", options_.refusal);
  }
}

SharedNetwork::~SharedNetwork() {
  std::lock_guard lock(mutex_);
  dnsmasq_.reset();
  if (natInstalled_) {
    std::string error =
        runNftScript(options_.nft, std::string("delete table ip ") + kNatTable + "\n");
    if (!error.empty()) logLine("vmnet shared network: the NAT table stays: %@", error);
  }
  if (bridgeReady_) LinkControl().deleteBridge(bridge_);
}

std::vector<std::string> SharedNetwork::removeLeftovers() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> removed;
  if (bridgeReady_) return removed;  // a shared interface taken back uses them
  if (::access(options_.nft.c_str(), X_OK) == 0) {
    if (runNftScript(options_.nft, std::string("delete table ip ") + kNatTable + "\n").empty()) {
      removed.push_back(std::string("the NAT table ") + kNatTable);
    }
    // The ports' filters, whose chains would wait for devices of the same names.
    if (runNftScript(options_.nft, std::string("delete table netdev ") + kPortFilterTable + "\n")
            .empty()) {
      removed.push_back(std::string("the port filters ") + kPortFilterTable);
    }
  }
  if (isBridge(bridge_) && LinkControl().deleteBridge(bridge_) == 0) {
    removed.push_back("the shared bridge " + bridge_);
  }
  return removed;
}

pid_t SharedNetwork::dnsmasqPid() const {
  std::lock_guard lock(mutex_);
  return dnsmasq_ ? dnsmasq_->pid() : 0;
}

std::string SharedNetwork::clash() const {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_netmask == nullptr ||
        a->ifa_name == nullptr || bridge_ == a->ifa_name) {
      continue;
    }
    uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    SharedSubnet theirs{address & mask, prefixOf(mask)};
    if (theirs.overlaps(options_.subnet)) {
      found = std::string(a->ifa_name) + " (" + ipv4Text(address) + "/" +
              std::to_string(theirs.prefix) + ")";
    }
  }
  ::freeifaddrs(list);
  return found;
}

Status SharedNetwork::prepare() {
  std::lock_guard lock(mutex_);
  if (!options_.refusal.empty()) return kInvalidArgument;
  if (std::string other = clash(); !other.empty()) {
    logLine(
        "vmnet shared network: %@ clashes with %@; shared starts fail until one of them "
        "changes (%@)",
        options_.subnet.text(), other, kSharedSubnetSetting);
    return kSharingServiceBusy;
  }
  LinkControl link;
  if (link.error() != 0) return statusOfErrno(link.error());
  bool made = false;
  if (!isBridge(bridge_)) {
    int e = link.addBridge(bridge_);
    if (e != 0 && e != EEXIST) return statusOfErrno(e);
    made = e == 0;
  }
  // The gateway keeps one address whatever sessions come and go (a bridge without one takes its
  // lowest port's), and the bridge has no IPv6: the shared network offers none, so a guest's
  // router advertisement can give the host neither a route nor an address.
  int e = disableIpv6(bridge_);
  if (e == 0) e = link.setHardwareAddress(bridge_, fixedBridgeAddress(bridge_));
  if (e == 0) {
    e = link.setIpv4Address(bridge_, options_.subnet.hostAddress(), options_.subnet.mask());
  }
  if (e == 0) e = link.bringUp(bridge_);
  if (e != 0) {
    if (made) link.deleteBridge(bridge_);  // nothing half-made stays
    return statusOfErrno(e);
  }
  bridgeReady_ = true;
  if (!servicesStarted_) startServices();
  return kSuccess;
}

void SharedNetwork::startServices() {
  servicesStarted_ = true;
  std::string off;  // what does not work, for the one log line
  auto add = [&](const std::string& what) { off += (off.empty() ? "" : "; ") + what; };

  std::string why;
  if (!enableForwarding(&why)) add("no IPv4 forwarding (" + why + ")");
  if (::access(options_.nft.c_str(), X_OK) != 0) {
    add("no NAT: " + options_.nft + " is missing (Debian package nftables)");
  } else if (std::string error = runNftScript(options_.nft, natScript(bridge_, options_.subnet));
             !error.empty()) {
    add("no NAT: " + error);
  } else {
    natInstalled_ = true;
  }

  if (!options_.dnsmasqRefusal.empty()) {
    add("no DHCP or DNS: " + options_.dnsmasqRefusal);
  } else if (::access(options_.dnsmasq.c_str(), X_OK) != 0) {
    add("no DHCP or DNS: " + options_.dnsmasq + " is missing (Debian package dnsmasq-base)");
  } else {
    // dnsmasq keeps its lease file open and rewrites it in place: the file is its user's, the
    // directory stays root's.
    ::mkdir(options_.runDirectory.c_str(), 0755);
    reservations_->prepare();
    std::string leases = reservations_->leaseFile();
    std::string user;
    KeptProcess::Credentials credentials = dnsmasqCredentials(&user);
    os::UniqueFd leaseFile(::open(leases.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (leaseFile.valid()) (void)!::fchown(leaseFile.get(), credentials.uid, credentials.gid);
    const SharedSubnet& net = options_.subnet;
    std::string host = ipv4Text(net.hostAddress());
    std::vector<std::string> argv{
        options_.dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-hosts",
        "--bind-dynamic", "--interface=" + bridge_, "--except-interface=lo",
        // Leases only to the hosts reserved for sessions.
        "--dhcp-range=" + ipv4Text(net.network) + ",static," + ipv4Text(net.mask()) + ",1h",
        "--dhcp-hostsdir=" + reservations_->hostsDirectory(), "--dhcp-option=option:router," + host,
        "--dhcp-option=option:dns-server," + host, "--dhcp-authoritative",
        "--dhcp-leasefile=" + leases, "--pid-file="};
    if (options_.dnsmasqRunner == DnsmasqRunner::kService) {
      // systemd's answer is awaited on the service's own thread, never where a request waits
      // (this runs under the network's lock, on the start of a session): the line comes from
      // there once it is known.
      std::string subnet = options_.subnet.text();
      dnsmasq_ = std::make_unique<TransientService>(
          "dnsmasq",
          TransientService::Settings{
              kDnsmasqUnit, std::move(argv), user, credentials.capabilities, {leases}},
          [off, subnet, bridge = bridge_](const std::string& error) {
            std::string rest = off;
            if (!error.empty())
              rest += std::string(rest.empty() ? "" : "; ") + "no DHCP or DNS: " + error;
            logServicesLine(subnet, bridge, rest);
          });
      return;
    }
    dnsmasq_ = std::make_unique<KeptProcess>("dnsmasq", std::move(argv), credentials);
  }
  logServicesLine(options_.subnet.text(), bridge_, off);
}

}  // namespace tavik::vmnet::platform
