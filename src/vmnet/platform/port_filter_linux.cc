#include "vmnet/platform/port_filter_linux.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "vmnet/platform/nft_program_linux.h"
#include "vmnet/platform/shared_subnet.h"

namespace tavik::vmnet::platform {
namespace {

const std::string kTable = std::string("netdev ") + kPortFilterTable;

// Names that go into the script as they are: a kernel-made device name, a checked MAC.
bool plainPort(const std::string& port) {
  if (port.empty() || port.size() > 15) return false;
  for (char c : port) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool plainMac(const std::string& mac) {
  if (mac.size() != 17) return false;
  for (size_t i = 0; i < mac.size(); ++i) {
    char c = mac[i];
    bool ok = i % 3 == 2 ? c == ':'
                         : (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
    if (!ok) return false;
  }
  return true;
}

// "0x525400123456": the MAC as one 48-bit number, for a raw payload match.
std::string macNumber(const std::string& mac) {
  std::string hex = "0x";
  for (char c : mac) {
    if (c != ':') hex += c;
  }
  return hex;
}

std::string objectName(const std::string& port) {
  return "port_" + port;
}

}  // namespace

std::string portChainScript(const std::string& port, const PortRules& rules) {
  const std::string name = objectName(port);
  const std::string arpChain = name + "_arp", ipChain = name + "_ip";
  const std::string drop = " counter name \"" + name + "\" drop";
  const std::string mac = rules.mac;
  const std::string address = ipv4Text(rules.address);
  std::string script = "add counter " + kTable + " " + name + "\n" +    //
                       "add chain " + kTable + " " + arpChain + "\n" +  //
                       "add chain " + kTable + " " + ipChain + "\n" +   //
                       "add chain " + kTable + " " + name +
                       " { type filter hook ingress device \"" + port +
                       "\" priority filter; policy accept; }\n";
  auto rule = [&](const std::string& chain, const std::string& text) {
    script += "add rule " + kTable + " " + chain + " " + text + "\n";
  };
  // The common frames pass at the first rules, which accept only what the rules below would:
  // IPv4 from the session's MAC and address, unfragmented, whose destination port (where TCP and
  // UDP keep it) is not the DHCP server's; then the other EtherTypes that pass. Raw loads (@ll,
  // @nh, @th) skip the device-type test each "ether" or "ip" match adds, and the MAC with the
  // EtherType is one load and one compare. What they leave goes through the full rules.
  char addressNumber[11];
  std::snprintf(addressNumber, sizeof addressNumber, "0x%08x", rules.address);
  rule(name, "@ll,48,64 " + macNumber(mac) + "0800 @nh,96,32 " + addressNumber +
                 " @nh,48,16 & 0x3fff 0 @th,16,16 != 67 accept");
  rule(name, "@ll,48,48 " + macNumber(mac) +
                 " @ll,96,16 != { 0x0800, 0x0806, 0x86dd, 0x8100, 0x88a8, 0x8035 } accept");
  // The full rules: each frame takes one lookup to the rules of its EtherType.
  rule(name, "ether saddr != " + mac + drop);
  rule(name, "ether type vmap { arp : jump " + arpChain + ", ip : jump " + ipChain + " }");
  // IPv6 has no address to claim here; a VLAN tag or RARP hides a claim from the rules.
  rule(name, "ether type { ip6, 8021q, 8021ad, 0x8035 }" + drop);

  const std::string arp = "arp htype 1 arp ptype ip arp hlen 6 arp plen 4 arp saddr ether " + mac;
  rule(arpChain, arp + " arp saddr ip " + address + " accept");
  rule(arpChain, arp + " arp operation request arp saddr ip 0.0.0.0 accept");
  rule(arpChain, drop.substr(1));

  // A fragment carries no UDP header, or one without the DHCP body: none goes where the DHCP
  // server listens.
  rule(ipChain, "ip frag-off & 0x3fff != 0 ip daddr { " + ipv4Text(rules.gateway) + ", " +
                    ipv4Text(rules.broadcast) + ", 255.255.255.255 }" + drop);
  // A DHCP request: op BOOTREQUEST, Ethernet (htype 1, hlen 6), chaddr the session's MAC.
  rule(ipChain, "udp dport 67 @th,64,24 0x010106 @th,288,48 " + macNumber(mac) +
                    " ip saddr { 0.0.0.0, " + address + " } accept");
  rule(ipChain, "udp dport 67" + drop);
  rule(ipChain, "ip saddr " + address + " accept");
  rule(ipChain, drop.substr(1));
  return script;
}

PortFilter::PortFilter(std::string nft, std::string table)
    : nft_(std::move(nft)), table_("netdev " + std::move(table)) {}

PortFilter::~PortFilter() {
  std::lock_guard lock(mutex_);
  if (!tableMade_) return;
  std::string error = runNftScript(nft_, "delete table " + table_ + "\n");
  if (!error.empty()) logLine("vmnet: the filter table %@ stays: %@", table_, error);
}

std::string PortFilter::add(const std::string& port, const PortRules& rules) {
  if (!plainPort(port)) return "bad port name \"" + port + "\"";
  if (!plainMac(rules.mac)) return "bad mac \"" + rules.mac + "\"";
  std::lock_guard lock(mutex_);
  return addScript(portChainScript(port, rules));
}

std::string PortFilter::addSourceGuard(const std::string& device, const std::string& mac) {
  if (!plainPort(device)) return "bad port name \"" + device + "\"";
  if (!plainMac(mac)) return "bad mac \"" + mac + "\"";
  std::lock_guard lock(mutex_);
  const std::string name = objectName(device);
  std::string error =
      addScript("add counter " + table_ + " " + name + "\nadd chain " + table_ + " " + name +
                " { type filter hook egress device \"" + device +
                "\" priority filter; policy accept; }\nadd rule " + table_ + " " + name +
                " ether saddr != " + mac + " counter name \"" + name + "\" drop\n");
  if (error.empty()) sourceGuards_.insert(device);
  return error;
}

bool PortFilter::removeLeftTable() {
  std::lock_guard lock(mutex_);
  return !tableMade_ && runNftScript(nft_, "delete table " + table_ + "\n").empty();
}

std::string PortFilter::addScript(const std::string& chains) {
  std::string script;
  if (!tableMade_) {
    // An earlier run's table goes first: adding it makes the delete succeed whether or not
    // there was one, all in the one transaction that filters this port.
    script = "add table " + table_ + "\ndelete table " + table_ + "\nadd table " + table_ + "\n";
  }
  script += chains;
  std::string error = runNftScript(nft_, script);
  if (error.empty()) tableMade_ = true;
  return error;
}

void PortFilter::remove(const std::string& port) {
  if (!plainPort(port)) return;
  std::lock_guard lock(mutex_);
  if (!tableMade_) return;
  const std::string name = objectName(port);
  // The base chain first: it jumps to the other two.
  std::string script = "delete chain " + table_ + " " + name + "\n";
  if (sourceGuards_.erase(port) == 0) {
    script += "delete chain " + table_ + " " + name + "_arp\ndelete chain " + table_ + " " + name +
              "_ip\n";
  }
  script += "delete counter " + table_ + " " + name + "\n";
  std::string error = runNftScript(nft_, script);
  if (!error.empty()) logLine("vmnet shared network: the filter of %@ stays: %@", port, error);
}

std::optional<uint64_t> PortFilter::dropped(const std::string& port, Age age) {
  std::lock_guard lock(countsMutex_);
  auto now = std::chrono::steady_clock::now();
  if (age == Age::kNow || countsReadAt_ == std::chrono::steady_clock::time_point{} ||
      now - countsReadAt_ >= kRecentCounts) {
    std::string listing;
    if (!runNftScript(nft_, "list counters table " + table_ + "\n", &listing).empty()) {
      return std::nullopt;
    }
    // "counter port_tvk0 {" and, on the next line, "packets 12 bytes 720".
    counts_.clear();
    const std::string mark = "counter port_";
    for (size_t at = listing.find(mark); at != std::string::npos; at = listing.find(mark, at + 1)) {
      size_t name = at + mark.size();
      std::string each = listing.substr(name, listing.find(' ', name) - name);
      size_t packets = listing.find("packets ", name);
      if (packets == std::string::npos) break;
      counts_[each] = std::strtoull(listing.c_str() + packets + 8, nullptr, 10);
    }
    countsReadAt_ = now;
  }
  auto it = counts_.find(port);
  if (it == counts_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavik::vmnet::platform
