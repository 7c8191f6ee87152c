/*
 * Checks SharedSubnet and its parser against literal values: the default's derived addresses,
 * networks that are taken, inputs that are refused, and overlap. The parser's inputs sit in tables
 * whose failure messages name the input, so a new case is one more row.
 */
#include "vmnet/platform/shared_subnet.h"

#include <gtest/gtest.h>

namespace tavik::vmnet::platform {
namespace {

TEST(SharedSubnet, TheDefaultIsTheHostAt192_168_64_1WithLeasesUpTo254) {
  EXPECT_EQ(kDefaultSharedSubnet.text(), "192.168.64.0/24");
  EXPECT_EQ(ipv4Text(kDefaultSharedSubnet.hostAddress()), "192.168.64.1");
  EXPECT_EQ(ipv4Text(kDefaultSharedSubnet.firstLease()), "192.168.64.2");
  EXPECT_EQ(ipv4Text(kDefaultSharedSubnet.lastLease()), "192.168.64.254");
  EXPECT_EQ(ipv4Text(kDefaultSharedSubnet.mask()), "255.255.255.0");
}

TEST(SharedSubnet, PrivateNetworksFromSlash8ToSlash30AreTaken) {
  struct Case {
    const char* text;
    SharedSubnet subnet;
  } cases[] = {
      {"192.168.64.0/24", {0xc0a84000, 24}}, {"10.0.0.0/8", {0x0a000000, 8}},
      {"172.16.0.0/12", {0xac100000, 12}},   {"172.31.255.252/30", {0xac1ffffc, 30}},
      {"10.200.0.0/16", {0x0ac80000, 16}},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(parseSharedSubnet(c.text, &why), c.subnet) << c.text << ": " << why;
  }
}

TEST(SharedSubnet, EverythingElseIsRefusedWithItsReason) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "not a network"},
      {"192.168.64.0", "not a network"},
      {"192.168.64.0/", "not a network"},
      {"192.168.64/24", "not a network"},
      {"192.168.064.0/24", "not a network"},  // no octal reading
      {"192.168.64.0/24 ", "not a network"},
      {" 192.168.64.0/24", "not a network"},
      {"192.168.256.0/24", "not a network"},
      {"192.168.64.0/+24", "not a network"},
      {"192.168.64.0/33", "not a network"},
      {"192.168.64.0/31", "from 8 to 30"},
      {"10.0.0.0/7", "from 8 to 30"},
      {"192.168.64.1/24", "host bits are set"},
      {"8.8.8.0/24", "private range"},
      {"172.0.0.0/8", "private range"},     // wider than 172.16/12
      {"192.168.0.0/15", "private range"},  // wider than 192.168/16
      {"172.32.0.0/16", "private range"},
      {"100.64.0.0/10", "private range"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(parseSharedSubnet(c.text, &why)) << c.text;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << ": " << why;
  }
}

TEST(SharedSubnet, OverlapIsEitherContainingTheOther) {
  SharedSubnet a{0xc0a84000, 24};
  EXPECT_TRUE(a.overlaps({0xc0a80000, 16}));
  EXPECT_TRUE((SharedSubnet{0xc0a80000, 16}).overlaps(a));
  EXPECT_TRUE(a.overlaps({0xc0a84080, 25}));
  EXPECT_FALSE(a.overlaps({0xc0a84100, 24}));
  EXPECT_FALSE(a.overlaps({0x0a000000, 8}));
}

}  // namespace
}  // namespace tavik::vmnet::platform
