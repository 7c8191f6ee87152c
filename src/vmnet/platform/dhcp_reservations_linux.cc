#include "vmnet/platform/dhcp_reservations_linux.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "os/unique_fd.h"

namespace tavik::vmnet::platform {
namespace {

std::optional<uint32_t> parseAddress(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// Written whole or not at all: a reader never sees half a file. The file is made under a name
// with a leading dot, which the DHCP server's directory watch passes over, and renamed.
// The mode is set whatever the daemon's umask (its unit's is 0077): host entries are for the DHCP
// server's own user to read.
bool writeFile(const std::string& path, const std::string& text, mode_t mode, std::string* why) {
  size_t slash = path.rfind('/');
  std::string temporary = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".new";
  ::unlink(temporary.c_str());
  os::UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  bool ok = fd.valid() && ::fchmod(fd.get(), mode) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd.get()) == 0;
  fd.reset();
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    if (why != nullptr) *why = path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
  }
  return ok;
}

// FNV-1a: the same MAC lands on the same place on every host and in every run.
uint32_t spread(const std::string& mac) {
  uint32_t h = 2166136261u;
  for (char c : mac) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return h;
}

}  // namespace

DhcpReservations::DhcpReservations(std::string runDirectory, SharedSubnet subnet)
    : run_(std::move(runDirectory)), hosts_(run_ + "/shared-network.hosts"), subnet_(subnet) {}

std::string DhcpReservations::leaseFile() const {
  return run_ + "/shared-network.leases";
}

std::string DhcpReservations::entryPath(const std::string& mac) const {
  std::string name = mac;
  for (char& c : name) {
    if (c == ':') c = '-';
  }
  return hosts_ + "/" + name;
}

void DhcpReservations::prepare() {
  std::lock_guard lock(mutex_);
  if (!loaded_) load();
}

void DhcpReservations::load() {
  loaded_ = true;
  ::mkdir(run_.c_str(), 0755);
  ::mkdir(hosts_.c_str(), 0755);
  ::chmod(hosts_.c_str(), 0755);  // the daemon's umask aside: the DHCP server reads it
  // Entries a killed run left name sessions that are gone; those that go on are written anew.
  if (DIR* dir = ::opendir(hosts_.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : names) ::unlink((hosts_ + "/" + name).c_str());
  }
  std::ifstream in(run_ + "/shared-network.addresses");
  std::string mac, text;
  while (in >> mac >> text) {
    auto address = parseAddress(text);
    if (!address || mac.size() != 17 || *address < subnet_.firstLease() ||
        *address > subnet_.lastLease()) {
      continue;
    }
    held_[mac] = Held{*address, nextOrder_++, 0};
  }
}

void DhcpReservations::save() const {
  std::vector<std::pair<uint64_t, std::string>> byOrder;
  for (const auto& [mac, held] : held_) byOrder.emplace_back(held.order, mac);
  std::sort(byOrder.begin(), byOrder.end());
  std::string text;
  for (const auto& [order, mac] : byOrder) {
    text += mac + " " + ipv4Text(held_.at(mac).address) + "\n";
  }
  writeFile(run_ + "/shared-network.addresses", text, 0644, nullptr);
}

std::optional<uint32_t> DhcpReservations::choose(const std::string& mac) const {
  if (auto it = held_.find(mac); it != held_.end()) return it->second.address;
  std::set<uint32_t> taken;
  for (const auto& [other, held] : held_) taken.insert(held.address);
  // The lease file: "expiry mac address hostname client-id" per lease.
  std::optional<uint32_t> leased;
  std::ifstream leases(leaseFile());
  for (std::string line; std::getline(leases, line);) {
    std::istringstream fields(line);
    std::string expiry, leaseMac, text;
    if (!(fields >> expiry >> leaseMac >> text)) continue;
    auto address = parseAddress(text);
    if (!address || *address < subnet_.firstLease() || *address > subnet_.lastLease()) continue;
    if (leaseMac == mac) {
      leased = address;
    } else {
      taken.insert(*address);
    }
  }
  if (leased && !taken.count(*leased)) return leased;
  uint32_t size = subnet_.lastLease() - subnet_.firstLease() + 1;
  uint32_t start = spread(mac) % size;
  for (uint32_t i = 0; i < size; ++i) {
    uint32_t address = subnet_.firstLease() + (start + i) % size;
    if (!taken.count(address)) return address;
  }
  return std::nullopt;
}

std::optional<uint32_t> DhcpReservations::reserve(const std::string& mac, std::string* why) {
  std::lock_guard lock(mutex_);
  if (!loaded_) load();
  std::optional<uint32_t> address = choose(mac);
  if (!address) {
    // Every address is held: the oldest record of a MAC without a session makes room.
    auto oldest = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->second.sessions == 0 &&
          (oldest == held_.end() || it->second.order < oldest->second.order)) {
        oldest = it;
      }
    }
    if (oldest == held_.end()) {
      *why = "every address of " + subnet_.text() + " is held by a running session";
      return std::nullopt;
    }
    address = oldest->second.address;
    held_.erase(oldest);
  }
  auto [it, fresh] = held_.try_emplace(mac, Held{*address, nextOrder_, 0});
  if (fresh) {
    ++nextOrder_;
    save();
  }
  if (it->second.sessions == 0 &&
      !writeFile(entryPath(mac), mac + "," + ipv4Text(*address) + "\n", 0644, why)) {
    return std::nullopt;
  }
  ++it->second.sessions;
  return address;
}

void DhcpReservations::release(const std::string& mac) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(mac);
  if (it == held_.end() || it->second.sessions == 0) return;
  if (--it->second.sessions == 0) ::unlink(entryPath(mac).c_str());
}

}  // namespace tavik::vmnet::platform
