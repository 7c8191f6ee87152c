#include "vmnet/platform/port_filter_linux.h"

#include <cctype>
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
  const std::string drop = " counter name \"" + name + "\" drop\n";
  const std::string mac = rules.mac;
  const std::string address = ipv4Text(rules.address);
  const std::string arp =
      "    arp htype 1 arp ptype ip arp hlen 6 arp plen 4 arp saddr ether " + mac;
  return "add counter " + kTable + " " + name + "\n" +  //
         "add chain " + kTable + " " + name + " { type filter hook ingress device \"" + port +
         "\" priority filter; policy accept; }\n" +  //
         "add rule " + kTable + " " + name + " ether saddr != " + mac + drop + "add rule " +
         kTable + " " + name + arp + " arp saddr ip " + address + " accept\n" + "add rule " +
         kTable + " " + name + arp + " arp operation request arp saddr ip 0.0.0.0 accept\n" +
         // A fragment carries no UDP header, or one without the DHCP body: none goes where the
         // DHCP server listens.
         "add rule " + kTable + " " + name + " ip frag-off & 0x3fff != 0 ip daddr { " +
         ipv4Text(rules.gateway) + ", " + ipv4Text(rules.broadcast) + ", 255.255.255.255 }" + drop +
         // A DHCP request: op BOOTREQUEST, Ethernet (htype 1, hlen 6), chaddr the session's MAC.
         "add rule " + kTable + " " + name + " udp dport 67 @th,64,24 0x010106 @th,288,48 " +
         macNumber(mac) + " ip saddr { 0.0.0.0, " + address + " } accept\n" + "add rule " + kTable +
         " " + name + " udp dport 67" + drop +  //
         "add rule " + kTable + " " + name + " ip saddr " + address + " accept\n" +
         // What is left of ARP and IPv4 claims another address; IPv6 has none to claim here;
         // a VLAN tag or RARP hides a claim from the rules above.
         "add rule " + kTable + " " + name + " ether type { arp, ip, ip6, 8021q, 8021ad, 0x8035 }" +
         drop;
}

PortFilter::PortFilter(std::string nft) : nft_(std::move(nft)) {}

PortFilter::~PortFilter() {
  std::lock_guard lock(mutex_);
  if (!tableMade_) return;
  std::string error = runNftScript(nft_, "delete table " + kTable + "\n");
  if (!error.empty()) logLine("vmnet shared network: the port filter table stays: %@", error);
}

std::string PortFilter::add(const std::string& port, const PortRules& rules) {
  if (!plainPort(port)) return "bad port name \"" + port + "\"";
  if (!plainMac(rules.mac)) return "bad mac \"" + rules.mac + "\"";
  std::lock_guard lock(mutex_);
  std::string script;
  if (!tableMade_) {
    // An earlier run's table goes first: adding it makes the delete succeed whether or not
    // there was one, all in the one transaction that filters this port.
    script = "add table " + kTable + "\ndelete table " + kTable + "\nadd table " + kTable + "\n";
  }
  script += portChainScript(port, rules);
  std::string error = runNftScript(nft_, script);
  if (error.empty()) tableMade_ = true;
  return error;
}

void PortFilter::remove(const std::string& port) {
  if (!plainPort(port)) return;
  std::lock_guard lock(mutex_);
  if (!tableMade_) return;
  const std::string name = objectName(port);
  std::string error = runNftScript(nft_, "delete chain " + kTable + " " + name +
                                             "\ndelete counter " + kTable + " " + name + "\n");
  if (!error.empty()) logLine("vmnet shared network: the filter of %@ stays: %@", port, error);
}

std::optional<uint64_t> PortFilter::dropped(const std::string& port) const {
  if (!plainPort(port)) return std::nullopt;
  std::string listing;
  std::string error =
      runNftScript(nft_, "list counter " + kTable + " " + objectName(port) + "\n", &listing);
  if (!error.empty()) return std::nullopt;
  size_t at = listing.find("packets ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(listing.c_str() + at + 8, nullptr, 10);
}

}  // namespace tavik::vmnet::platform
