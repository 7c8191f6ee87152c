// "vmnet.attach" on the fake vmnet: the reply and its descriptor, the session's life, and every
// failure undone.
#include <sys/wait.h>

#include "os/process_info.h"
#include "vmnet/vmnet_checks.h"
#include "vmnet/vmnet_test_fixture.h"

namespace tavik::vmnet {
namespace {

// The requests go straight to the attach call, not through a client connection, so each test
// chooses which process seems to be asking.
class AttachTest : public VmnetTest {
 protected:
  // The request as this process's user, from this process (its own engine unless "pid" says
  // otherwise).
  Reply attach(const Json& request, int32_t peerPid = static_cast<int32_t>(::getpid())) {
    // sessions_ is dereferenced in the block below, so the fixture's accessor runs first, here and
    // not on the queue.
    sessions();
    Reply reply;
    // sync returns only once the block has run, which is why it may fill a local by reference.
    service_.sync([&] { reply = sessions_->attach(request, ::geteuid(), peerPid); });
    return reply;
  }
  static Json request(const std::string& id = kVmA) {
    return {{"v", 1}, {"op", "vmnet.attach"}, {"id", id}, {"mode", "shared"}, {"mac", kMac}};
  }
  // text() uses the reply up, so a test that also wants the descriptor calls takeDescriptor()
  // before it moves the reply in here.
  static Json textOf(Reply reply) { return *parseJson(std::move(reply).text()); }
};

// Follows one session from its reply to its end line. The counts are set twice, to 7 and 5 and
// then to 8 and 6, so that the end line shows whether it used the numbers the list had given or
// read new ones.
TEST_F(AttachTest, TheReplyCarriesTheDescriptorAndTheSessionHasNoSocket) {
  vmnet_.scriptHandOver({});
  Reply reply = attach(request());
  os::UniqueFd handed = reply.takeDescriptor();
  EXPECT_TRUE(handed.valid());
  EXPECT_EQ(
      textOf(std::move(reply)),
      (Json{{"ok", true}, {"id", kVmA}, {"mac", kMac}, {"interface", "fake1"}, {"mtu", 1500}}));
  EXPECT_TRUE(vmnet_.interface(1)->parameters.handOver);
  EXPECT_EQ(vmnet_.interface(1)->handler, nullptr);  // nobody of ours reads the device

  vmnet_.setCounts(vmnet_.interface(1), {.toGuest = 7, .fromGuest = 5, .toGuestDropped = 0});
  // The list answers from a count read a moment ago.
  Json listed;
  // Polled, since the first answers may still carry the counts from before setCounts.
  EXPECT_TRUE(eventually([&] {
    listed = call({{"v", 1}, {"op", "vmnet.list"}})["sessions"][0];
    return listed["toGuest"] == 7 && listed["fromGuest"] == 5;
  })) << listed;
  EXPECT_EQ(listed["socket"], nullptr);
  EXPECT_EQ(listed["connected"], true);
  // The end line reads them anew.
  vmnet_.setCounts(vmnet_.interface(1), {.toGuest = 8, .fromGuest = 6, .toGuestDropped = 0});
  // With no session socket there is no engine connection to accept or relay, hence no thread for
  // one.
  EXPECT_EQ(sessions().engineThreads(), 0);

  EXPECT_EQ(stop(kVmA), (Json{{"ok", true}, {"stopped", 1}}));
  EXPECT_TRUE(vmnet_.interface(1)->stopped);
  EXPECT_TRUE(waitForLog(std::string("vmnet ") + kVmA +
                         ": session ended (stopped by the core); to guest 8 (+0 dropped), from "
                         "guest 6 (+0 dropped)\n"))
      << log();
}

// Each row scripts the fake and changes one thing at most in a good request. The rows share one vm
// id, so a session left over from a row would be found by the session() check.
TEST_F(AttachTest, FailuresReplyWithTheReasonAndLeaveNoInterfaceAndNoSession) {
  using FakeVmnet = platform::FakeVmnet;
  struct Case {
    const char* what;
    FakeVmnet::StartScript start;
    FakeVmnet::HandOverScript handOver;
    Json change;
    const char* error;
    // False covers two kinds of row: vmnet returned no interface, or the request was refused
    // before vmnet was asked.
    bool stopped;  // an interface was started and is stopped again
  };
  // The "busy" row is the subtle one: the start fails by its status, yet an interface was returned
  // with it, and that one has to be stopped.
  const Case cases[] = {
      {"no interface",
       {.returnsInterface = false},
       {},
       {},
       "vmnet shared interface could not start: no interface",
       false},
      {"busy",
       {.status = platform::kSharingServiceBusy},
       {},
       {},
       "vmnet shared interface could not start: sharing service busy",
       true},
      {"no descriptor",
       {},
       {.descriptor = false},
       {},
       "vmnet shared interface could not start: no descriptor to hand over",
       true},
      {"unwatchable",
       {},
       {.watchable = false},
       {},
       "vmnet shared interface could not start: its device cannot be watched",
       true},
      {"bad pid", {}, {}, {{"pid", "1"}}, "bad pid", false},
      {"bad mac", {}, {}, {{"mac", "02:00:00:00:00:0G"}}, "bad mac", false},
      {"bad mode", {}, {}, {{"mode", 3}}, "bad mode", false},
      {"bad id", {}, {}, {{"id", 7}}, "bad vm id", false},
  };
  for (const auto& c : cases) {
    // The count only grows over the rows, and interface() numbers from 1, so interface(started())
    // is the newest one.
    int startedBefore = vmnet_.started();
    vmnet_.scriptStart(c.start);
    vmnet_.scriptHandOver(c.handOver);
    Json asked = request();
    // A row with an empty change loops over nothing and sends the request as it is.
    for (const auto& [key, value] : c.change.items()) asked[key] = value;
    Reply reply = attach(asked);
    EXPECT_FALSE(reply.takeDescriptor().valid()) << c.what;
    EXPECT_EQ(textOf(std::move(reply)), errorReply(c.error)) << c.what;
    EXPECT_EQ(session(kVmA), nullptr) << c.what;
    // The "no interface" row enters neither branch; for it the reply and the absent session are
    // the whole check.
    if (c.stopped) {
      ASSERT_EQ(vmnet_.started(), startedBefore + 1) << c.what;
      EXPECT_TRUE(vmnet_.interface(vmnet_.started())->stopped) << c.what;
    } else if (c.start.returnsInterface) {
      EXPECT_EQ(vmnet_.started(), startedBefore) << c.what;
    }
  }
  // Looked for once at the end, as the log holds the lines of all the rows.
  EXPECT_EQ(log().find("handed over"), std::string::npos) << log();
}

// Two sessions end in two ways: kVmA's engine is killed, and kVmB's device is changed under it.
TEST_F(AttachTest, TheEngineExitingOrItsDeviceChangingEndsTheSessionWithItsEndLine) {
  vmnet_.scriptHandOver({});
  // An engine of this user: a child that waits until it is killed, whose parent is this process.
  pid_t engine = ::fork();
  // The child must never leave this loop, or a second process would run the rest of the tests.
  if (engine == 0) {
    for (;;) ::pause();
  }
  Json asked = request();
  asked["pid"] = engine;  // the requester's child: not its ancestor
  EXPECT_EQ(textOf(attach(asked)), errorReply("bad pid"));
  // Asked by the engine itself: taken.
  EXPECT_EQ(textOf(attach(request(), static_cast<int32_t>(engine)))["ok"], true) << log();
  ::kill(engine, SIGKILL);
  ::waitpid(engine, nullptr, 0);
  EXPECT_TRUE(waitForLog(std::string("vmnet ") + kVmA + ": session ended (its engine exited)"))
      << log();
  EXPECT_EQ(session(kVmA), nullptr);
  EXPECT_TRUE(vmnet_.interface(vmnet_.started())->stopped);

  // The device changed: ended with what changed, once.
  EXPECT_EQ(textOf(attach(request(kVmB)))["ok"], true);
  // Kept as a pointer because the test still uses it after the session has ended.
  auto* device = vmnet_.interface(vmnet_.started());
  vmnet_.changeDevice(device, "its device's address was changed");
  EXPECT_TRUE(waitForLog(std::string("vmnet ") + kVmB +
                         ": session ended (its device's address was changed)"))
      << log();
  EXPECT_TRUE(eventually([&] { return session(kVmB) == nullptr; }));
  EXPECT_TRUE(device->stopped);
  // A second change, after the end, must add no end line.
  vmnet_.changeDevice(device, "its device was renamed");
  // An empty block: once it has run, work queued before it has run too, and a surplus line would
  // be in the log to be counted.
  service_.sync([] {});
  // One line for kVmA and one for kVmB.
  EXPECT_EQ(countOf(log(), ": session ended ("), 2u) << log();
}

TEST(DerivedMac, IsLocallyAdministeredUnicastAndTheSameForOneIdInEitherCase) {
  auto lower = parseVmId(Json("6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e"));
  auto upper = parseVmId(Json("6C1D2E3F-4A5B-4C6D-8E7F-901A2B3C4D5E"));
  // Differs from the first id in the last digit only.
  auto other = parseVmId(Json("6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5f"));
  std::string mac = derivedMac(*lower);
  EXPECT_TRUE(isMacAddress(Json(mac))) << mac;
  // The low two bits of the first octet: bit 0 marks multicast, bit 1 local administration. So
  // 0x02 and 0xa2 pass (0xa2 & 0x03 is 0x02), while 0x00, 0x01 and 0x03 fail.
  EXPECT_EQ(std::stoi(mac.substr(0, 2), nullptr, 16) & 0x03, 0x02) << mac;
  EXPECT_EQ(derivedMac(*upper), mac);
  EXPECT_NE(derivedMac(*other), mac);
  EXPECT_NE(newVmId(), newVmId());
  EXPECT_TRUE(isVmId(Json(newVmId())));
}

}  // namespace
}  // namespace tavik::vmnet
