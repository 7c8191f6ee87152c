/*
 * Checks the admission rule, the parsing of the setting and the roles that bridgingRoleIn finds in
 * a directory tree. The admission cases pass their roles in directly, while the environment checks
 * set and unset the real variable of the test process. The NetTree tests build an imitation of
 * /sys/class/net in a fresh directory under /tmp, removed in TearDown, so their results do not
 * depend on the interfaces of the machine they run on.
 */
#include "vmnet/platform/bridged_admission.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "vmnet/platform/host_interfaces.h"

namespace tavik::vmnet::platform {
namespace {

using Listed = std::optional<std::vector<std::string>>;

TEST(BridgedAdmission, TheDefaultAdmitsNicsAndLanBridgesAndTheSettingOnlyWhatItLists) {
  const Listed none;
  const Listed listed = std::vector<std::string>{"docker0", "eth1"};
  const Listed empty = std::vector<std::string>{};
  struct Case {
    const char* name;
    BridgingRole role;
    const Listed& setting;
    bool admitted;
  } cases[] = {
      {"eth0", BridgingRole::kWiredNic, none, true},
      {"br0", BridgingRole::kLanBridge, none, true},
      {"docker0", BridgingRole::kInternalBridge, none, false},
      {"wlan0", BridgingRole::kOther, none, false},
      // The setting takes the place of the rule: an internal bridge it names is admitted, a NIC
      // or LAN bridge it does not name is not.
      {"docker0", BridgingRole::kInternalBridge, listed, true},
      {"eth1", BridgingRole::kWiredNic, listed, true},
      {"eth0", BridgingRole::kWiredNic, listed, false},
      {"br0", BridgingRole::kLanBridge, listed, false},
      {"Docker0", BridgingRole::kInternalBridge, listed, false},
      {"eth", BridgingRole::kWiredNic, listed, false},
      {"eth0", BridgingRole::kWiredNic, empty, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admitsBridging(c.name, c.role, c.setting), c.admitted)
        << c.name << " " << static_cast<int>(c.role) << " listed " << c.setting.has_value();
  }
}

TEST(BridgedAdmission, TheSettingIsCommaSeparatedNamesWithBlanksAndEmptyItemsDropped) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(parseInterfaceList("br0"), (Names{"br0"}));
  // The items are " br0 ", a tab with eth0, an empty one, "enp3s0 " and a lone blank; the empty
  // and the blank one give no name, which leaves three.
  EXPECT_EQ(parseInterfaceList(" br0 ,\teth0,,enp3s0 , "), (Names{"br0", "eth0", "enp3s0"}));
  EXPECT_EQ(parseInterfaceList(""), Names{});
  EXPECT_EQ(parseInterfaceList(" , ,"), Names{});
  EXPECT_EQ(parseInterfaceList("a b,c"), (Names{"a b", "c"}));  // no such name: never matches

  ::setenv(kBridgedInterfacesSetting, "br1, eth2", 1);
  EXPECT_EQ(bridgedInterfacesFromEnvironment(), (Names{"br1", "eth2"}));
  ::setenv(kBridgedInterfacesSetting, "", 1);
  // Set but empty is a list without names, not nullopt. The two must stay apart, because
  // admitsBridging goes by the role only for nullopt.
  EXPECT_EQ(bridgedInterfacesFromEnvironment(), Names{});
  ::unsetenv(kBridgedInterfacesSetting);
  EXPECT_EQ(bridgedInterfacesFromEnvironment(), std::nullopt);
}

// A tree laid out as /sys/class/net: a directory per interface with what the kernel shows there.
class NetTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp puts the real name in place of the X's.
    char pattern[] = "/tmp/tavik-net-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // An Ethernet interface; `machine`: a device of the machine stands behind it.
  void ethernet(const std::string& name, bool machine, std::vector<const char*> marks = {}) {
    std::filesystem::create_directories(root_ / name);
    std::ofstream(root_ / name / "type") << "1\n";
    if (machine) std::filesystem::create_directories(root_ / name / "device");
    for (const char* mark : marks) std::filesystem::create_directories(root_ / name / mark);
  }
  void bridge(const std::string& name, std::vector<std::string> ports) {
    ethernet(name, false, {"bridge", "brif"});
    for (const auto& port : ports) {
      // The port may have been made by ethernet() already; create_directories accepts that.
      std::filesystem::create_directories(root_ / port);
      // The target counts from brif: for port eth0, ../../eth0/brport means eth0/brport under
      // root_. Nothing makes that directory here, so the port is known by the name of the entry.
      std::filesystem::create_directory_symlink("../../" + port + "/brport",
                                                root_ / name / "brif" / port);
      // In sysfs this is a link to the bridge; a plain directory stands for it here, enough to
      // mark the interface as a port.
      std::filesystem::create_directories(root_ / port / "master");
    }
  }
  void lower(const std::string& upper, const std::string& below) {
    // The link leads to the lower interface's own directory, so lower_eth1 in bond0 reaches the
    // `device` of eth1.
    std::filesystem::create_directory_symlink("../" + below, root_ / upper / ("lower_" + below));
  }
  BridgingRole role(const std::string& name) { return bridgingRoleIn(root_, name); }

  std::filesystem::path root_;
};

TEST_F(NetTree, ABridgeIsALanOnlyWithANicAmongItsPorts) {
  ethernet("eth0", true);
  ethernet("eth1", true);
  ethernet("eth2", true);
  ethernet("eth3", true);
  ethernet("veth9", false);
  ethernet("vnet0", false, {"tun_flags"});
  ethernet("dummy0", false);
  ethernet("bond0", false, {"bonding"});
  // bond0 has no `device` of its own, so br1 becomes a LAN bridge only if the search goes on from
  // the port to what lies below it.
  lower("bond0", "eth1");
  ethernet("eth2.10", false);
  lower("eth2.10", "eth2");
  // One NIC is enough whatever the other ports are: vnet0 beside eth0 makes a LAN, vnet0 beside
  // dummy0 in virbr0 does not.
  bridge("br0", {"vnet0", "eth0"});
  bridge("br1", {"bond0"});
  bridge("br2", {"eth2.10"});
  bridge("docker0", {"veth9"});
  bridge("virbr0", {"vnet0", "dummy0"});
  bridge("empty0", {});
  ethernet("wlan0", true, {"wireless"});
  ethernet("tvkm0", false, {"macvtap"});
  // The last two names are paths rather than interface names. Both lead to something from root_,
  // and still have to come out as kOther.
  struct Case {
    const char* name;
    BridgingRole role;
  } cases[] = {
      {"br0", BridgingRole::kLanBridge},
      {"br1", BridgingRole::kLanBridge},  // a bond of NICs
      {"br2", BridgingRole::kLanBridge},  // a VLAN of a NIC
      {"docker0", BridgingRole::kInternalBridge},
      {"virbr0", BridgingRole::kInternalBridge},
      {"empty0", BridgingRole::kInternalBridge},
      {"eth3", BridgingRole::kWiredNic},
      {"eth0", BridgingRole::kOther},  // a bridge's port
      {"wlan0", BridgingRole::kOther},
      {"tvkm0", BridgingRole::kOther},
      {"nosuch", BridgingRole::kOther},
      {"..", BridgingRole::kOther},
      {"br0/brif/eth0", BridgingRole::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(role(c.name)), static_cast<int>(c.role)) << c.name;
  }
}

// The lower links go from a to b and back to a, and neither has a `device`. The search has to end
// by itself and find no NIC; one that followed each link without a bound would not return.
TEST_F(NetTree, LowerLinksThatLoopEndAndLeaveNoNic) {
  ethernet("a", false);
  ethernet("b", false);
  lower("a", "b");
  lower("b", "a");
  bridge("br0", {"a"});
  EXPECT_EQ(role("br0"), BridgingRole::kInternalBridge);
}

}  // namespace
}  // namespace tavik::vmnet::platform
