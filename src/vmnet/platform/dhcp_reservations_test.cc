#include "vmnet/platform/dhcp_reservations_linux.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavik::vmnet::platform {
namespace {

constexpr const char* kMacA = "02:00:00:00:00:0a";
constexpr const char* kMacB = "02:00:00:00:00:0b";
constexpr const char* kMacC = "02:00:00:00:00:0c";

class DhcpReservationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/reservations.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    run_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(run_); }
  std::string entry(const std::string& mac) {
    std::string name = mac;
    for (char& c : name) c = c == ':' ? '-' : c;
    std::ifstream in(run_ + "/shared-network.hosts/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : "(none)";
  }
  std::string reserve(DhcpReservations& r, const char* mac) {
    std::string why;
    auto address = r.reserve(mac, &why);
    return address ? ipv4Text(*address) : "none: " + why;
  }
  std::string run_;
};

TEST_F(DhcpReservationsTest,
       AMacKeepsItsAddressAcrossSessionsAndRestartsAndTheEntryGoesWithItsLast) {
  std::string a, b;
  {
    DhcpReservations r(run_, kDefaultSharedSubnet);
    a = reserve(r, kMacA);
    b = reserve(r, kMacB);
    EXPECT_NE(a, b);
    EXPECT_EQ(entry(kMacA), std::string(kMacA) + "," + a + "\n");
    // A second session of the same MAC shares the address; the entry stays until both end.
    EXPECT_EQ(reserve(r, kMacA), a);
    r.release(kMacA);
    EXPECT_EQ(entry(kMacA), std::string(kMacA) + "," + a + "\n");
    r.release(kMacA);
    EXPECT_EQ(entry(kMacA), "(none)");
    EXPECT_EQ(reserve(r, kMacA), a);
  }
  // The next run: entries the last one left are cleared, the addresses kept.
  DhcpReservations next(run_, kDefaultSharedSubnet);
  next.prepare();
  EXPECT_EQ(entry(kMacB), "(none)");
  EXPECT_EQ(reserve(next, kMacB), b);
  EXPECT_EQ(reserve(next, kMacA), a);
}

// The daemon's unit runs it with umask 0077; the DHCP server, as a user of its own, still reads
// the directory and its entries.
TEST_F(DhcpReservationsTest, HostEntriesAreReadableByTheServersUserWhateverTheUmask) {
  mode_t old = ::umask(077);
  DhcpReservations r(run_, kDefaultSharedSubnet);
  std::string a = reserve(r, kMacA);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((run_ + "/shared-network.hosts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((run_ + "/shared-network.hosts/02-00-00-00-00-0a").c_str(), &st), 0) << a;
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A MAC the record does not know takes its lease from the server's lease file, where it has one
// that nobody else holds; an address leased to another MAC is not given out.
TEST_F(DhcpReservationsTest, TheLeaseFileSeedsTheChoiceAndKeepsOthersLeasesFree) {
  {
    DhcpReservations probe(run_, kDefaultSharedSubnet);
    std::string free = reserve(probe, kMacC);  // where kMacC lands by itself
    std::filesystem::remove(run_ + "/shared-network.addresses");
    std::ofstream(run_ + "/shared-network.leases")
        << "1893456000 " << kMacA << " 192.168.64.77 guest-a 01:02:00:00:00:00:0a\n"
        << "1893456000 " << kMacB << " " << free << " * *\n";
  }
  DhcpReservations r(run_, kDefaultSharedSubnet);
  EXPECT_EQ(reserve(r, kMacA), "192.168.64.77");
  std::string c = reserve(r, kMacC);
  EXPECT_NE(c, "192.168.64.77");
  EXPECT_NE(c.rfind("192.168.64.", 0), std::string::npos) << c;
  std::ifstream leases(run_ + "/shared-network.leases");
  std::string line;
  std::getline(leases, line);
  std::getline(leases, line);
  EXPECT_EQ(line.find(" " + c + " "), std::string::npos) << "kMacB's leased address went to kMacC";
}

// A /30 holds one guest address: a MAC without a session gives it up to a new MAC; while a
// session holds it, the new MAC gets none.
TEST_F(DhcpReservationsTest, AFullSubnetTakesBackTheAddressOfAMacWithoutASession) {
  DhcpReservations r(run_, SharedSubnet{0x0a000000, 30});
  EXPECT_EQ(reserve(r, kMacA), "10.0.0.2");
  EXPECT_EQ(reserve(r, kMacB), "none: every address of 10.0.0.0/30 is held by a running session");
  r.release(kMacA);
  EXPECT_EQ(reserve(r, kMacB), "10.0.0.2");
  EXPECT_EQ(reserve(r, kMacA), "none: every address of 10.0.0.0/30 is held by a running session");
}

}  // namespace
}  // namespace tavik::vmnet::platform
