#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tavik::vmnet::platform {

// The name of the nftables table (family netdev) that holds the shared network's port filters.
inline constexpr const char* kPortFilterTable = "tavik_usb_helper";
// The table of the source guards of macvtap devices handed to their engines.
inline constexpr const char* kSourceGuardTable = "tavik_usb_helper_macvtap";

// What one port of the shared bridge may send: frames from its session's MAC only; ARP only for
// the address reserved for that MAC (or a probe for it, from 0.0.0.0); IPv4 only from that
// address, but for DHCP from 0.0.0.0; DHCP requests only for its own MAC (chaddr); no fragments
// to the gateway, to the subnet's broadcast or to everyone, where a DHCP request could hide its
// chaddr. IPv6 (the shared network gives no IPv6 address to claim), VLAN-tagged frames and RARP
// are dropped; other EtherTypes from the session's MAC pass.
struct PortRules {
  std::string mac;       // "52:54:00:12:34:56", lower case, as the session's start named it
  uint32_t address = 0;  // host byte order
  uint32_t gateway = 0;
  uint32_t broadcast = 0;
};

// The nft script that gives the port its ingress chain and drop counter; made whole, for
// `nft -f -`.
std::string portChainScript(const std::string& port, const PortRules& rules);

// The filters of the shared bridge's ports, one ingress chain (netdev family) per TAP device, in
// a table of the daemon's own: a frame that breaks the port's rules is dropped before the bridge
// sees it, so it neither reaches another port nor moves the bridge's forwarding entries. Each
// chain counts what it dropped.
//
// The first add replaces a table an earlier run left (a killed daemon's); the destructor removes
// the table. Thread-safe.
//
// With another table, the same for source guards: a device handed to its engine (a macvtap
// device, whose frames leave the NIC unseen by any bridge) sends only frames from its session's
// MAC, its egress chain dropping and counting the rest.
class PortFilter {
 public:
  explicit PortFilter(std::string nft, std::string table = kPortFilterTable);
  ~PortFilter();
  PortFilter(const PortFilter&) = delete;
  PortFilter& operator=(const PortFilter&) = delete;

  // Filters the port (an existing device, not yet on the bridge). Empty on success, else why not.
  std::string add(const std::string& port, const PortRules& rules);
  // Guards a device's sending: frames from the MAC only. Empty on success, else why not.
  std::string addSourceGuard(const std::string& device, const std::string& mac);
  // At start: an earlier run's table, when this run has not made its own; whether there was one.
  bool removeLeftTable();
  // The port's chain and counter go; a port never added is left alone.
  void remove(const std::string& port);
  // The frames the port's chain dropped since it was added; none when it cannot be read. Every
  // port's count comes from one listing of the table (a run of nft); with kRecent a listing less
  // than kRecentCounts old answers, so that a report of many sessions lists the table once.
  enum class Age { kRecent, kNow };
  std::optional<uint64_t> dropped(const std::string& port, Age age);

 private:
  // The script that makes the table anew on the first add of a run, then adds the chain.
  std::string addScript(const std::string& script);
  std::string nft_;
  std::string table_;  // "netdev NAME"
  mutable std::mutex mutex_;
  std::set<std::string> sourceGuards_;  // ports whose one chain is a source guard
  bool tableMade_ = false;
  std::mutex countsMutex_;
  std::map<std::string, uint64_t> counts_;  // by port, from the last listing
  std::chrono::steady_clock::time_point countsReadAt_{};
};

inline constexpr std::chrono::milliseconds kRecentCounts{200};

}  // namespace tavik::vmnet::platform
