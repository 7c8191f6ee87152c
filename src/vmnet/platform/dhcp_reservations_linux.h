#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "vmnet/platform/shared_subnet.h"

namespace tavik::vmnet::platform {

// One address of the shared subnet per session MAC, and the DHCP server's host entries that give
// it: a file per MAC in a directory the server watches (dnsmasq's --dhcp-hostsdir), written
// before the session's engine can send and removed when the last session of that MAC ends. The
// server leases only to reserved hosts, so a guest that asks for many client MACs gets nothing
// more.
//
// A MAC keeps its address across sessions and restarts: the addresses given are recorded in the
// run directory, and a MAC seen for the first time takes what the server's lease file holds for
// it, else a place in the subnet chosen from the MAC itself, moved on past addresses that other
// MACs hold. When every address is held, the one recorded longest ago for a MAC without a session
// goes to the new MAC. Thread-safe.
class DhcpReservations {
 public:
  DhcpReservations(std::string runDirectory, SharedSubnet subnet);

  // The directory of host entries: "<run directory>/shared-network.hosts".
  const std::string& hostsDirectory() const { return hosts_; }
  // The server's lease file: "<run directory>/shared-network.leases".
  std::string leaseFile() const;

  // Makes the directories and clears the host entries an earlier run left; before the server
  // starts. reserve() does it too when it has not been done.
  void prepare();

  // The MAC's address with its host entry written; none (with the reason) when the subnet is
  // full of running sessions or the entry cannot be written.
  std::optional<uint32_t> reserve(const std::string& mac, std::string* why);
  // One session of the MAC ended; the host entry goes with the last.
  void release(const std::string& mac);

 private:
  void load();
  void save() const;
  std::optional<uint32_t> choose(const std::string& mac) const;
  std::string entryPath(const std::string& mac) const;

  std::string run_;
  std::string hosts_;
  SharedSubnet subnet_;
  std::mutex mutex_;
  bool loaded_ = false;
  // Recorded addresses by MAC, with the order they were given in (oldest first).
  struct Held {
    uint32_t address = 0;
    uint64_t order = 0;
    int sessions = 0;
  };
  std::map<std::string, Held> held_;
  uint64_t nextOrder_ = 0;
};

}  // namespace tavik::vmnet::platform
