// The test's own outside network: its LAN's DHCP server hands out addresses and keeps its leases
// in the test's own directory, never in the host's lease file.
#include "net/outside_network.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness/namespaces.h"

namespace tavik::testing {
namespace {

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OutsideNetwork, TheLansDhcpServerKeepsItsLeasesInTheTestsOwnDirectory) {
  TAVIK_REQUIRE_NAMESPACES();
  OutsideNetwork outside;
  ASSERT_EQ(outside.error(), "");
  // The host's end of the uplink asks the LAN for an address, as a bridged guest would; the
  // script does nothing with the lease.
  std::string mac = fileText("/sys/class/net/uplink0/address");
  while (!mac.empty() && mac.back() == '\n') mac.pop_back();
  ASSERT_EQ(mac.size(), 17u) << mac;
  std::string asked = shell("/bin/busybox udhcpc -i uplink0 -n -q -t 5 -T 1 -s /bin/true");
  EXPECT_NE(fileText(outside.leaseFile()).find(mac), std::string::npos) << asked;
  EXPECT_EQ(fileText("/var/lib/misc/dnsmasq.leases").find(mac), std::string::npos);
}

}  // namespace
}  // namespace tavik::testing
