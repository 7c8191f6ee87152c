/*
 * Checks that the record follows running sessions and that taking sessions back fails in an
 * orderly way. The first tests drive a SessionCarry on the fixture's service queue, feeding it
 * hand-made entries and descriptors and reading the outcome from the log, the registry and the map
 * of descriptors. The last one calls refuseRepeatedSessions() on its own, without a fixture. No
 * session is taken back with success here: each entry fails at a chosen step, from reading it to
 * adopting its interface.
 */
#include "vmnet/session_carry.h"

#include "vmnet/vmnet_test_fixture.h"

namespace tavik::vmnet {
namespace {

class SessionCarryTest : public VmnetTest {
 protected:
  // Built on first use, and from then on it hears the sessions' reports.
  SessionCarry& carry() {
    if (!carry_) carry_ = std::make_unique<SessionCarry>(sessions(), [this] { ++recordWrites_; });
    return *carry_;
  }
  // SessionCarry works on the service queue without locks of its own, so the tests enter it there
  // too.
  size_t takeBack(const Json& record, std::map<std::string, os::UniqueFd>& stored) {
    size_t taken = 0;
    service_.sync([&] { taken = carry().takeBack(record, stored); });
    return taken;
  }
  Json record() {
    Json list;
    service_.sync([&] { list = carry().record(); });
    return list;
  }
  // A socket session without "fromGuestDropped" and "hostArpBroadcast", which therefore read as 0.
  // The start time is in microseconds.
  static Json carried(const std::string& id) {
    return {{"id", id},
            {"mode", "shared"},
            {"mac", kMac},
            {"owner", 4242},
            {"started", 1'700'000'000'000'000},
            {"toGuest", 7},
            {"toGuestDropped", 1},
            {"fromGuest", 5},
            {"interface", nullptr}};
  }

  // As a member of the derived fixture it is destroyed before the base's members, which it refers
  // to.
  std::unique_ptr<SessionCarry> carry_;
  // Atomic, since the service queue raises it and the test thread reads it.
  std::atomic<int> recordWrites_{0};
};

TEST_F(SessionCarryTest, TheRecordFollowsTheRunningSessions) {
  // Needed before the start: the constructor installs the handler for reports, and earlier ones
  // would be missed.
  carry();
  ASSERT_EQ(start(kVmA)["ok"], true);
  // The report is posted to the queue, so the entry may appear a little after the reply to the
  // start.
  ASSERT_TRUE(eventually([&] { return record().size() == 1; }));
  Json entry = record()[0];
  EXPECT_EQ(entry["id"], kVmA);
  EXPECT_EQ(entry["mode"], "shared");
  EXPECT_EQ(entry["mac"], kMac);
  EXPECT_EQ(entry["owner"], ::geteuid());
  EXPECT_TRUE(entry["interface"].is_null());
  auto started = std::chrono::duration_cast<std::chrono::microseconds>(
                     session(kVmA)->started.time_since_epoch())
                     .count();
  // Equal to the microsecond, so the next run gets the start time in the record's full precision.
  EXPECT_EQ(entry["started"], started);
  EXPECT_GT(recordWrites_.load(), 0);

  ASSERT_EQ(stop(kVmA)["ok"], true);
  EXPECT_TRUE(eventually([&] { return record().empty(); }));
}

TEST_F(SessionCarryTest, EntriesThatCannotBeReadAreNotTakenBack) {
  Json bad = Json::array();
  bad.push_back("not an object");
  // One entry for each required member, lacking just that one.
  for (const char* key : {"id", "mode", "mac", "owner", "started"}) {
    Json entry = carried(kVmA);
    entry.erase(key);
    bad.push_back(entry);
  }
  // Made afresh for each case, so that every entry has a single fault.
  Json wrong = carried(kVmA);
  wrong["id"] = "not-a-uuid";
  bad.push_back(wrong);
  wrong = carried(kVmA);
  wrong["mode"] = "bridged";  // with no interface
  bad.push_back(wrong);
  wrong = carried(kVmA);
  // A negative owner is no valid count and must not wrap round to a large user id.
  wrong["owner"] = -1;
  bad.push_back(wrong);
  std::map<std::string, os::UniqueFd> stored;
  EXPECT_EQ(takeBack(bad, stored), 0u);
  // One line per entry: 1 that is no object, 5 with a member missing and 3 with a wrong value make
  // 9.
  EXPECT_EQ(countOf(log(), "a carried session could not be read; not taken back"), bad.size());
  EXPECT_EQ(registry_.size(), 0u);
  EXPECT_EQ(takeBack(Json::object(), stored), 0u);  // not even a list
}

// A has no descriptors at all and B only its interface, so the two stop at different checks.
TEST_F(SessionCarryTest, ASessionWhoseDescriptorsDidNotComeBackEndsWithItsCounters) {
  std::map<std::string, os::UniqueFd> stored;
  int pipeFds[2];
  // A pipe end can play the interface because the missing socket is noticed before any adoption.
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::close(pipeFds[1]);
  // B's interface came back, but its session socket did not.
  stored[storedName(kVmB, "tap")] = os::UniqueFd(pipeFds[0]);
  stored["keep.other"] = os::UniqueFd(::dup(STDIN_FILENO));
  EXPECT_EQ(takeBack(Json::array({carried(kVmA), carried(kVmB)}), stored), 0u);
  // 7, 1 and 5 are the entry's own numbers; the last 0 is the counter it leaves out.
  EXPECT_NE(log().find(std::string("vmnet ") + kVmA +
                       ": session ended (not taken back: its interface was not kept); to guest 7 "
                       "(+1 dropped), from guest 5 (+0 dropped)"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find(std::string("vmnet ") + kVmB +
                       ": session ended (not taken back: its session socket was not kept)"),
            std::string::npos)
      << log();
  // What was taken is out of the map; what no session claims stays for the caller.
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored.contains("keep.other"));
  EXPECT_EQ(registry_.size(), 0u);
}

// Gets past both earlier checks, with an interface descriptor and a socket that really listens, so
// that the adoption itself is what fails.
TEST_F(SessionCarryTest, AnInterfaceTheVmnetLayerCannotTakeEndsTheSession) {
  std::map<std::string, os::UniqueFd> stored;
  os::UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = dir_ + "/listening.sock";
  // The address starts out zeroed and its last byte is not written, so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A socket that is only bound would fail the listening check, and the log would give another
  // reason.
  ASSERT_EQ(::listen(listening.get(), 1), 0);
  // A valid descriptor, but not one of a vmnet interface.
  stored[storedName(kVmA, "tap")] = os::UniqueFd(::dup(STDIN_FILENO));
  stored[storedName(kVmA, "listen")] = std::move(listening);
  EXPECT_EQ(takeBack(Json::array({carried(kVmA)}), stored), 0u);
  EXPECT_NE(log().find("session ended (not taken back: its interface is gone)"), std::string::npos)
      << log();
  // Both descriptors are gone from the map, even though nothing was taken back.
  EXPECT_TRUE(stored.empty());
}

TEST(RepeatedSessions, RefuseTheWholeRecord) {
  // Only the id counts for this check; the other members are never read.
  auto entry = [](const std::string& id) { return Json{{"id", id}, {"mode", "shared"}}; };
  const std::string a = "6f1c1f4e-0c44-4ad4-9d3a-2b9a5c0e6a11";
  const std::string b = "0b8e7c52-3d8f-4f4a-a3c6-9e1d2f7b5c22";
  struct Case {
    Json sessions;
    std::string reason;  // empty: taken as it is
  };
  const Case cases[] = {
      {Json::array({entry(a), entry(b)}), ""},
      {Json::array({entry(a), "not an entry", Json{{"mode", "shared"}}}), ""},
      {Json::array({entry(a), entry(b), entry(a)}), "it names the session " + a + " twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sessions.dump());
    // The "usb" part shows that a repeated session costs the record its other parts too.
    StateRecord record{
        .found = StateRecord::Found::kTaken,
        .members = {{"format", 1}, {"sessions", c.sessions}, {"usb", Json::object()}}};
    StateRecord checked = refuseRepeatedSessions(record);
    EXPECT_EQ(checked.found,
              c.reason.empty() ? StateRecord::Found::kTaken : StateRecord::Found::kRefused);
    EXPECT_EQ(checked.reason, c.reason);
    if (!c.reason.empty()) {
      EXPECT_TRUE(checked.members.is_null());  // nothing of it is taken
    }
  }
  // Already refused, so it comes back with its first reason.
  StateRecord cut{.found = StateRecord::Found::kRefused, .reason = "cut or not JSON"};
  EXPECT_EQ(refuseRepeatedSessions(cut).reason, "cut or not JSON");
}

}  // namespace
}  // namespace tavik::vmnet
