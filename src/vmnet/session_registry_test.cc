#include "vmnet/session_registry.h"

#include <gtest/gtest.h>

namespace tavik::vmnet {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<TavikVmnetSession> makeSession(const std::string& id,
                                               std::optional<std::string> iface) {
  return std::make_shared<TavikVmnetSession>(id, iface ? "bridged" : "shared", iface,
                                             "02:00:00:00:00:01",
                                             "/var/run/tavik-vmnet/" + id + ".sock", 501);
}

TEST(SessionDescription, HasTheTwelveMembersWithNullInterfaceForShared) {
  auto shared = makeSession("0F2E8C8A-5B7A-4C1D-9E0B-2A6F1C3D4E5F", std::nullopt);
  shared->fromGuest = 7;
  shared->hostArpBroadcast = 2;
  Json d = sessionDescription(*shared, shared->started + 1500ms);
  EXPECT_EQ(d.size(), 12u);
  EXPECT_EQ(d["id"], "0F2E8C8A-5B7A-4C1D-9E0B-2A6F1C3D4E5F");
  EXPECT_EQ(d["mode"], "shared");
  EXPECT_TRUE(d["interface"].is_null());
  EXPECT_EQ(d["mac"], "02:00:00:00:00:01");
  EXPECT_EQ(d["socket"], "/var/run/tavik-vmnet/0F2E8C8A-5B7A-4C1D-9E0B-2A6F1C3D4E5F.sock");
  EXPECT_EQ(d["connected"], false);
  EXPECT_EQ(d["toGuest"], 0u);
  EXPECT_EQ(d["toGuestDropped"], 0u);
  EXPECT_EQ(d["fromGuest"], 7u);
  EXPECT_EQ(d["fromGuestDropped"], 0u);
  EXPECT_EQ(d["hostArpBroadcast"], 2u);
  ASSERT_TRUE(d["seconds"].is_number_float());
  EXPECT_DOUBLE_EQ(d["seconds"].get<double>(), 1.5);

  auto bridged = makeSession("1F2E8C8A-5B7A-4C1D-9E0B-2A6F1C3D4E5F", "br0");
  EXPECT_EQ(sessionDescription(*bridged)["interface"], "br0");
}

TEST(SessionDescription, SecondsKeepsItsFractionEvenOnAWholeSecond) {
  auto s = makeSession("0F2E8C8A-5B7A-4C1D-9E0B-2A6F1C3D4E5F", std::nullopt);
  std::string text = compactText(sessionDescription(*s, s->started + 2s));
  EXPECT_NE(text.find("\"seconds\":2.0"), std::string::npos) << text;
}

TEST(SessionRegistry, KeysAreExactTextAndTheListFollowsInsertAndRemove) {
  os::SerialQueue service("test.service");
  SessionRegistry registry(service);
  service.sync([&] {
    EXPECT_EQ(registry.sessionList(), Json::array());
    registry.insert(makeSession("aaaaaaaa-5b7a-4c1d-9e0b-2a6f1c3d4e5f", std::nullopt));
    registry.insert(makeSession("AAAAAAAA-5B7A-4C1D-9E0B-2A6F1C3D4E5F", std::nullopt));
    EXPECT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry.sessionList().size(), 2u);
    auto removed = registry.remove("AAAAAAAA-5B7A-4C1D-9E0B-2A6F1C3D4E5F");
    ASSERT_TRUE(removed);
    EXPECT_EQ(registry.remove("AAAAAAAA-5B7A-4C1D-9E0B-2A6F1C3D4E5F"), nullptr);
    ASSERT_EQ(registry.sessionList().size(), 1u);
    EXPECT_EQ(registry.sessionList()[0]["id"], "aaaaaaaa-5b7a-4c1d-9e0b-2a6f1c3d4e5f");
    EXPECT_NE(registry.find("aaaaaaaa-5b7a-4c1d-9e0b-2a6f1c3d4e5f"), nullptr);
  });
}

}  // namespace
}  // namespace tavik::vmnet
