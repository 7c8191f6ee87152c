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
#include "vmnet/platform/shared_network.h"
#include "vmnet/platform/transient_service_linux.h"

namespace tavik::vmnet::platform {
namespace {

int prefixOf(uint32_t mask) {
  return __builtin_popcount(mask);
}

// The table replaces one an earlier daemon left: adding it first makes the delete succeed
// whether or not there was one, all in one transaction.
std::string natScript(const std::string& bridge, const SharedSubnet& subnet) {
  std::string net = subnet.text();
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
         "    iifname \"" +
         bridge + "\" ip saddr " + net +
         " accept\n"
         "    oifname \"" +
         bridge + "\" ip daddr " + net +
         " ct state established,related accept\n"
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
  int e = link.setIpv4Address(bridge_, options_.subnet.hostAddress(), options_.subnet.mask());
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
      std::string error;
      dnsmasq_ = TransientService::start(
          "dnsmasq", {kDnsmasqUnit, std::move(argv), user, credentials.capabilities, {leases}},
          &error);
      if (!dnsmasq_) add("no DHCP or DNS: " + error);
    } else {
      dnsmasq_ = std::make_unique<KeptProcess>("dnsmasq", std::move(argv), credentials);
    }
  }
  if (off.empty()) {
    logLine("vmnet shared network: %@ on %@ with DHCP, DNS and NAT", options_.subnet.text(),
            bridge_);
  } else {
    logLine("vmnet shared network: %@ on %@; %@", options_.subnet.text(), bridge_, off);
  }
}

}  // namespace tavik::vmnet::platform
