/*
 * Checks one session's description, then the registry's keys, then the kept list text against a
 * list built afresh. The description tests set the age by passing a time counted from the
 * session's own start, so nothing waits on the clock. The registry tests run their calls inside a
 * sync on the service queue, because the registry asserts that queue.
 */
#include "vmnet/session_registry.h"

#include <gtest/gtest.h>

#include <functional>

namespace tavik::vmnet {
namespace {

using namespace std::chrono_literals;

// The interface alone decides the mode: with "br0" the session is bridged, with none it is shared
// and its description carries a null interface.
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
  // Counted before any member is looked up: on a Json that is not const, [] adds a missing member
  // as null, so the null check on the interface could not tell missing from null.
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

// An age of 2 s must be written as 2.0, not 2, so that a reader still gets a floating-point
// number.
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
    // The same id but for its letter case, so it must make a second entry and not replace the
    // first.
    registry.insert(makeSession("AAAAAAAA-5B7A-4C1D-9E0B-2A6F1C3D4E5F", std::nullopt));
    EXPECT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry.sessionList().size(), 2u);
    auto removed = registry.remove("AAAAAAAA-5B7A-4C1D-9E0B-2A6F1C3D4E5F");
    ASSERT_TRUE(removed);
    // A second removal finds nothing and returns null, and the entry in the other case stays.
    EXPECT_EQ(registry.remove("AAAAAAAA-5B7A-4C1D-9E0B-2A6F1C3D4E5F"), nullptr);
    ASSERT_EQ(registry.sessionList().size(), 1u);
    EXPECT_EQ(registry.sessionList()[0]["id"], "aaaaaaaa-5b7a-4c1d-9e0b-2a6f1c3d4e5f");
    EXPECT_NE(registry.find("aaaaaaaa-5b7a-4c1d-9e0b-2a6f1c3d4e5f"), nullptr);
  });
}


// The written list keeps its text between reports and fills in only the ages: whatever changes
// between two reports, a flag, a counter or the sessions themselves, shows in the next one, which
// is always the library's text of the same list (the ages here are whole milliseconds, where the
// two write the same bytes).
TEST(SessionRegistry, TheWrittenListShowsEveryChangeSinceTheLastReport) {
  os::SerialQueue service("test.service");
  SessionRegistry registry(service);
  auto a = makeSession("aaaaaaaa-5b7a-4c1d-9e0b-2a6f1c3d4e5f", std::nullopt);
  auto b = makeSession("bbbbbbbb-5b7a-4c1d-9e0b-2a6f1c3d4e5f", "br0");
  auto c = makeSession("cccccccc-5b7a-4c1d-9e0b-2a6f1c3d4e5f", std::nullopt);
  auto start = a->started;
  // One start for all three makes their ages equal: 0, then 1.5 s, and 2.5 s after the later step.
  // Starts of their own could differ by less than a millisecond, where the two texts need not
  // match.
  b->started = c->started = start;
  auto now = start;
  // The steps build on one another, so their order matters. Each counter of the first session gets
  // a value of its own, so two swapped counters would show. The largest 64-bit value takes a
  // counter from one digit to twenty, and the step back to zero shrinks it again.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"none yet", [] {}},
      {"first", [&] { registry.insert(a); }},
      {"the same, later", [&] { now += 1500ms; }},
      {"connected", [&] { a->connected = true; }},
      {"to guest", [&] { a->toGuest = 1; }},
      {"to guest dropped", [&] { a->toGuestDropped = 2; }},
      {"from guest", [&] { a->fromGuest = 3; }},
      {"from guest dropped", [&] { a->fromGuestDropped = 4; }},
      {"host ARP broadcasts", [&] { a->hostArpBroadcast = 5; }},
      {"two more", [&] {
         // Put in before the second session on purpose: the list follows the ids, so the later
         // insert lands in the middle.
         registry.insert(c);
         registry.insert(b);
       }},
      {"the middle one counts", [&] { b->toGuest = UINT64_MAX; }},
      {"the last one, a second later", [&] {
         c->fromGuest = 10;
         now += 1s;
       }},
      {"the first one goes", [&] { registry.remove(a->vmId); }},
      {"back to zero", [&] { b->toGuest = 0; }},
      {"none left", [&] {
         registry.remove(b->vmId);
         registry.remove(c->vmId);
       }},
  };
  service.sync([&] {
    for (const auto& [name, change] : steps) {
      change();
      ReplyWriter out(1);
      registry.writeSessionList(out, now);
      // The expected text comes from the live sessions at each step and uses none of the kept
      // text, so a stale piece shows as a difference under the step's name.
      EXPECT_EQ(std::move(out).text(), compactText(registry.sessionList(now))) << name;
    }
  });
}

}  // namespace
}  // namespace tavik::vmnet
