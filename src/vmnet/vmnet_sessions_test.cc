#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

#include "vmnet/vmnet_checks.h"
#include "vmnet/vmnet_test_fixture.h"

namespace tavik::vmnet {
namespace {

using platform::FakeVmnet;

// How many of the whole pages within [p, p + bytes) are still mapped in this process.
size_t mappedPages(const void* p, size_t bytes) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
  size_t mapped = 0;
  unsigned char resident;
  for (uintptr_t at = first; at < end; at += page) {
    if (::mincore(reinterpret_cast<void*>(at), page, &resident) == 0 || errno != ENOMEM) ++mapped;
  }
  return mapped;
}

// The misplaced hyphen and the final "g" keep the length at 36, so these two get past the length
// check and are refused by uuid_parse itself.
TEST(VmnetChecks, VmIdIsExactly36CharactersThatUuidParseTakes) {
  struct Case {
    Json value;
    bool ok;
  } cases[] = {
      {kVmA, true},
      {"0F2E8C8A-5B7A-4C1D-9E0B-2A6F1C3D4E5F", true},
      {"0f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d4e5", false},    // 35
      {"0f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d4e5f0", false},  // 37, valid prefix
      {"0f2e8c8a5-b7a-4c1d-9e0b-2a6f1c3d4e5f", false},   // hyphen out of place
      {"0f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d4e5g", false},
      {42, false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isVmId(c.value), c.ok) << c.value;
  auto bytes = parseVmId(kVmA);
  ASSERT_TRUE(bytes);
  // The first and last bytes match the first and last digit pairs of the text, so the id's bytes
  // keep the order in which they are written.
  EXPECT_EQ((*bytes)[0], 0x0f);
  EXPECT_EQ((*bytes)[15], 0x5f);
}

// 1000 and 1010 are the two ends of the text table, and 999 and 1011 lie just outside it. The
// negative code must reach the fallback too, not an index in front of the table.
TEST(VmnetChecks, StatusTextsAndTheFallback) {
  EXPECT_EQ(statusText(1000), "success");
  EXPECT_EQ(statusText(1005), "permission denied");
  EXPECT_EQ(statusText(1007), "buffers exhausted");
  EXPECT_EQ(statusText(1010), "not authorized");
  EXPECT_EQ(statusText(999), "vmnet status 999");
  EXPECT_EQ(statusText(1011), "vmnet status 1011");
  EXPECT_EQ(statusText(-3), "vmnet status -3");
}

// The id is checked first, then the mode, then the MAC. The request with id "x" has a bad mode and
// a bad MAC as well, yet its reply names only the id.
TEST_F(VmnetTest, ValidationFailsInOrderAndChangesNothing) {
  vmnet_.scriptSharedList(std::vector<std::string>{"br0"});
  hosts_.set(std::vector<platform::HostInterfaceInfo>{{"eth0", "Ethernet", "Ethernet"}});
  struct Case {
    Json request;
    const char* error;
  } cases[] = {
      {{{"id", 7}, {"mode", "shared"}, {"mac", kMac}}, "bad vm id"},
      {{{"id", kVmA}, {"mode", "Shared"}, {"mac", kMac}}, "bad mode"},
      {{{"id", kVmA}, {"mac", kMac}}, "bad mode"},
      {{{"id", "x"}, {"mode", "nope"}, {"mac", "x"}}, "bad vm id"},
      {{{"id", kVmA}, {"mode", "shared"}, {"mac", "02:00:00:00:00:0A"}}, "bad mac"},
      {{{"id", kVmA}, {"mode", "shared"}, {"mac", "02-00-00-00-00-01"}}, "bad mac"},
      {{{"id", kVmA}, {"mode", "shared"}, {"mac", "02:00:00:00:00:1"}}, "bad mac"},
      {{{"id", kVmA}, {"mode", "bridged"}, {"mac", "bad"}, {"interface", "br0"}}, "bad mac"},
      {{{"id", kVmA}, {"mode", "bridged"}, {"mac", kMac}}, "interface cannot be bridged"},
      {{{"id", kVmA}, {"mode", "bridged"}, {"mac", kMac}, {"interface", 3}},
       "interface cannot be bridged"},
      // eth0 exists on the host but vmnet cannot bridge it.
      {{{"id", kVmA}, {"mode", "bridged"}, {"mac", kMac}, {"interface", "eth0"}},
       "interface cannot be bridged"},
      {{{"id", kVmA}, {"mode", "bridged"}, {"mac", kMac}, {"interface", "BR0"}},
       "interface cannot be bridged"},
  };
  // Taken by value, because the loop adds the two fields that all cases share to the request.
  for (auto c : cases) {
    c.request["v"] = 1;
    c.request["op"] = "vmnet.start";
    EXPECT_EQ(call(c.request), errorReply(c.error)) << c.request;
  }
  // No recorded vmnet call and no socket directory: a refusal comes before the first step that
  // would have to be undone.
  EXPECT_TRUE(vmnet_.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(config_.socketDirectory));
}

// A valid start for a running id replaces its session, so the request has to be checked in full
// before the old session is touched. Otherwise a mistyped MAC would cut off a working guest.
TEST_F(VmnetTest, ABadMacForARunningVmIdLeavesTheSessionAlone) {
  ASSERT_EQ(start(kVmA)["ok"], true);
  auto running = session(kVmA);
  EXPECT_EQ(start(kVmA, "shared", std::nullopt, "02:00:00:00:00:AA"), errorReply("bad mac"));
  EXPECT_EQ(session(kVmA), running);
  EXPECT_FALSE(running->closing);
  EXPECT_EQ(countOf(log(), "session ended"), 0u);
}

TEST_F(VmnetTest, ASharedStartListensForItsOwnerAndIgnoresAnInterface) {
  Json reply = start(kVmA, "shared", "br0");
  std::string path = config_.socketDirectory + "/" + kVmA + ".sock";
  EXPECT_EQ(reply, (Json{{"ok", true}, {"socket", path}, {"maxPacket", 1514}, {"mtu", 1500}}));
  auto* started = vmnet_.interface(1);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->parameters.mode, platform::OperationMode::kShared);
  // The request named br0, but in shared mode the name is not passed on to vmnet, and the listing
  // further down shows null for it.
  EXPECT_FALSE(started->parameters.sharedInterfaceName);
  EXPECT_FALSE(started->parameters.allocateMacAddress);
  EXPECT_EQ(started->parameters.interfaceId, *parseVmId(kVmA));
  // The whole record is compared, so the order counts: the interface is started first and its
  // packets handler set afterwards.
  EXPECT_EQ(vmnet_.calls(), (std::vector<std::string>{"start", "events 1"}));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 07777 takes in the set-id and sticky bits, so the mode must be exactly 0600, access
  // for the owner alone. The directory's 0755 lets other users pass through to a socket they own.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat(config_.socketDirectory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  EXPECT_NE(log().find("vmnet " + std::string(kVmA) +
                       ": shared interface started (max packet 1514, mtu 1500) for uid " +
                       std::to_string(::geteuid()) + "; listening at " + path + "\n"),
            std::string::npos)
      << log();
  Json list = call({{"v", 1}, {"op", "vmnet.list"}});
  ASSERT_EQ(list["sessions"].size(), 1u);
  EXPECT_TRUE(list["sessions"][0]["interface"].is_null());
  EXPECT_EQ(list["sessions"][0]["connected"], false);
}

TEST_F(VmnetTest, ABridgedStartNamesItsInterfaceAndADefaultMaxPacketFillsIn) {
  vmnet_.scriptSharedList(std::vector<std::string>{"br0"});
  // A max packet of 0 from vmnet counts as not given, and kDefaultMaxPacket takes its place. The
  // mtu of 9000 goes into the reply as it is.
  vmnet_.scriptStart({.parameters = platform::InterfaceParameters{0, 9000}});
  Json reply = start(kVmA, "bridged", "br0");
  EXPECT_EQ(reply["maxPacket"], 1514);
  EXPECT_EQ(reply["mtu"], 9000);
  EXPECT_EQ(vmnet_.interface(1)->parameters.mode, platform::OperationMode::kBridged);
  EXPECT_EQ(vmnet_.interface(1)->parameters.sharedInterfaceName, "br0");
  // One slot for each frame of a full write: 64 packets times 4 reads is 256 slots, each with 4
  // bytes in front of 1514 for the frame, 388608 bytes in all.
  EXPECT_EQ(session(kVmA)->rxBuffer.size(), static_cast<size_t>(kReceiveSlots) * (4u + 1514u));
  EXPECT_NE(log().find(": bridged interface started on br0 (max packet 1514, mtu 9000)"),
            std::string::npos);
  EXPECT_EQ(call({{"v", 1}, {"op", "vmnet.list"}})["sessions"][0]["interface"], "br0");

  // Success without any parameters at all.
  vmnet_.scriptStart({.parameters = std::nullopt});
  reply = start(kVmB);
  EXPECT_EQ(reply["maxPacket"], 1514);
  // Unlike the max packet, the mtu has no default: without parameters the reply says 0.
  EXPECT_EQ(reply["mtu"], 0);
}

TEST_F(VmnetTest, FailedStartsReplyWithTheReasonAndLeaveNoTrace) {
  struct Case {
    FakeVmnet::StartScript script;
    const char* error;
    // True where vmnet handed out an interface. It must then be stopped although the start failed;
    // without one there is nothing to stop.
    bool stopped;
  } cases[] = {
      {{.returnsInterface = false}, "vmnet shared interface could not start: no interface", false},
      {{.status = platform::kSharingServiceBusy},
       "vmnet shared interface could not start: sharing service busy",
       true},
      {{.status = 1011}, "vmnet shared interface could not start: vmnet status 1011", true},
      {{.completion = FakeVmnet::Completion::kNever},
       "vmnet shared interface could not start: failure",
       true},
      // A success that comes after the wait gave up is a failure all the same.
      {{.completion = FakeVmnet::Completion::kAfterDelay, .delay = 600ms},
       "vmnet shared interface could not start: failure",
       true},
  };
  for (const auto& c : cases) {
    // The fake's record grows from case to case, so only the difference in stops belongs to this
    // one. The list is printed to text because countOf searches a string.
    size_t stopsBefore = countOf(::testing::PrintToString(vmnet_.calls()), "stop");
    vmnet_.scriptStart(c.script);
    EXPECT_EQ(start(kVmA), errorReply(c.error));
    EXPECT_EQ(session(kVmA), nullptr);
    EXPECT_EQ(countOf(::testing::PrintToString(vmnet_.calls()), "stop") - stopsBefore,
              c.stopped ? 1u : 0u)
        << c.error;
    EXPECT_FALSE(std::filesystem::exists(config_.socketDirectory + "/" + kVmA + ".sock"));
  }
  std::this_thread::sleep_for(400ms);  // the late completion lands on a state nobody reads
  EXPECT_EQ(log().find("interface started"), std::string::npos) << log();
  // Read without waiting: a failed start must not leave an engine connection thread behind.
  EXPECT_EQ(sessions().engineThreads(), 0);
}

// Each round makes one step of the socket set-up fail. The reply is the same for all of them,
// since it names the path and the errno text but not the step.
TEST_F(VmnetTest, SocketFailuresCloseRemoveAndStopEverything) {
  for (std::string step : {"socket", "bind", "chown", "chmod", "listen"}) {
    config_.failSocketStep = step;
    config_.failSocketErrno = EACCES;
    // The existing object holds its own copy of the configuration, so it is dropped here and the
    // next start works with the changed one.
    sessions_.reset();
    std::string path = config_.socketDirectory + "/" + kVmA + ".sock";
    EXPECT_EQ(start(kVmA), errorReply("socket " + path + ": Permission denied")) << step;
    EXPECT_EQ(session(kVmA), nullptr);
    // For the steps after bind the socket file already exists when the failure comes, so its
    // absence here shows that it was removed again.
    EXPECT_FALSE(std::filesystem::exists(path)) << step;
    // Each round starts an interface of its own, and the count of starts serves as the number of
    // the latest.
    EXPECT_TRUE(vmnet_.interface(vmnet_.started())->stopped) << step;
  }
  // A real one: the directory cannot be made.
  config_.failSocketStep.clear();
  // The parent "missing" does not exist either, and the set-up does not create parents, hence "No
  // such file or directory".
  config_.socketDirectory = dir_ + "/missing/sockets";
  sessions_.reset();
  EXPECT_EQ(start(kVmA), errorReply("socket " + config_.socketDirectory + "/" + kVmA +
                                    ".sock: No such file or directory"));
  EXPECT_EQ(log().find("interface started"), std::string::npos);
}

// The fake vmnet, except that it refuses every packets handler, as a backend out of
// descriptors does.
class RefusingEvents : public platform::Vmnet {
 public:
  // Keeps a reference only, so the wrapped object must outlive this one. Interfaces started
  // through it belong to the wrapped fake, which is why a test can look them up there.
  explicit RefusingEvents(platform::Vmnet& real) : real_(real) {}
  std::optional<std::vector<std::string>> sharedInterfaceList() override {
    return real_.sharedInterfaceList();
  }
  platform::Interface* startInterface(const platform::StartParameters& p, os::SerialQueue q,
                                      platform::StartCompletion c) override {
    return real_.startInterface(p, std::move(q), std::move(c));
  }
  platform::Status setEventCallback(platform::Interface* i, uint32_t mask,
                                    std::optional<os::SerialQueue> q,
                                    platform::EventHandler h) override {
    // Only a request for events is refused. A mask of 0 goes through to the fake, so the rest of
    // an interface's life works as usual.
    if (mask != 0) return platform::kBufferExhausted;
    return real_.setEventCallback(i, mask, std::move(q), std::move(h));
  }
  platform::Status read(platform::Interface* i, platform::PacketDescriptor* p, int* n) override {
    return real_.read(i, p, n);
  }
  platform::Status write(platform::Interface* i, platform::PacketDescriptor* p, int* n) override {
    return real_.write(i, p, n);
  }
  platform::Status stopInterface(platform::Interface* i, os::SerialQueue q,
                                 platform::StopCompletion c) override {
    return real_.stopInterface(i, std::move(q), std::move(c));
  }

 private:
  platform::Vmnet& real_;
};

TEST_F(VmnetTest, AStartWhosePacketsHandlerIsRefusedIsUndone) {
  RefusingEvents refusing(vmnet_);
  // A second sessions object on the fixture's registry and hosts. Sharing the registry lets
  // session() below see whether this start left a record behind.
  VmnetSessions refused(registry_, refusing, hosts_, config_);
  VmnetRouter router(refused);
  Json reply;
  // A start has to run on the service queue. The sync also finishes before `reply` is read and
  // before the captured locals go away.
  service_.sync([&] {
    reply = router.handle(
        {{"v", 1}, {"op", "vmnet.start"}, {"id", kVmA}, {"mode", "shared"}, {"mac", kMac}},
        ::geteuid());
  });
  EXPECT_EQ(reply, errorReply("vmnet shared interface could not start: buffers exhausted"));
  EXPECT_EQ(session(kVmA), nullptr);
  EXPECT_FALSE(std::filesystem::exists(config_.socketDirectory + "/" + kVmA + ".sock"));
  EXPECT_TRUE(vmnet_.interface(1)->stopped);
  EXPECT_EQ(refused.engineThreads(), 0);
  EXPECT_EQ(log().find("interface started"), std::string::npos);
  // An undone start is not an ended session: it never ran, so neither log line may appear.
  EXPECT_EQ(log().find("session ended"), std::string::npos);
  // The service goes on: the next start, with a handler, runs.
  EXPECT_EQ(start(kVmA)["ok"], true);
}

TEST_F(VmnetTest, AStartWhoseEngineThreadCannotRunIsUndone) {
  // Reports EAGAIN without running the function it is given. The reply then carries the system's
  // errno text, not a vmnet status text.
  config_.startThread = [](std::function<void()>) { return EAGAIN; };
  EXPECT_EQ(start(kVmA),
            errorReply("vmnet shared interface could not start: Resource temporarily unavailable"));
  EXPECT_EQ(session(kVmA), nullptr);
  EXPECT_FALSE(std::filesystem::exists(config_.socketDirectory + "/" + kVmA + ".sock"));
  EXPECT_TRUE(vmnet_.interface(1)->stopped);
  // Stopping the interface is not enough: the packets handler must be gone too, or it could still
  // be called for a session that was undone.
  EXPECT_FALSE(vmnet_.attached(vmnet_.interface(1)));
  EXPECT_EQ(log().find("interface started"), std::string::npos);
  EXPECT_EQ(log().find("session ended"), std::string::npos);
}

TEST_F(VmnetTest, AReplacedSessionEndsBeforeTheNewStartsAndAFailedNewStartLeavesNone) {
  ASSERT_EQ(start(kVmA)["ok"], true);
  auto first = session(kVmA);
  ASSERT_EQ(start(kVmA)["ok"], true);
  std::string out = log();
  size_t ended = out.find("session ended (replaced by a new session)");
  // The inner find gives the first start, and searching from one character past it gives the
  // second.
  size_t secondStart = out.find("interface started", out.find("interface started") + 1);
  // Both positions are checked before they are compared: npos is the largest size_t, so a missing
  // second start would otherwise pass as later than the end.
  ASSERT_NE(ended, std::string::npos);
  ASSERT_NE(secondStart, std::string::npos);
  EXPECT_LT(ended, secondStart);
  EXPECT_TRUE(first->closing);
  EXPECT_TRUE(vmnet_.interface(1)->stopped);
  EXPECT_NE(session(kVmA), first);

  // The third start ends the second session before its own interface fails. Nothing brings the old
  // session back, so the id is left without one, and the log counts two replacements.
  vmnet_.scriptStart({.status = platform::kFailure});
  EXPECT_EQ(start(kVmA)["ok"], false);
  EXPECT_EQ(session(kVmA), nullptr);
  EXPECT_EQ(countOf(log(), "session ended (replaced by a new session)"), 2u);
}

TEST_F(VmnetTest, AReplacingEngineIsTakenByTheNewSessionNotByTheOldThread) {
  // The old engine thread is still polling when the new socket is made; it must not take the
  // new engine's connection.
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(start(kVmA)["ok"], true);
    // Replaces the first session at once, while its thread may still be waiting for an engine.
    // Both sessions use the same path, so a mix-up would show as a new session that never becomes
    // connected. It depends on timing, hence the five rounds.
    Json reply = start(kVmA);
    ASSERT_EQ(reply["ok"], true);
    int engine = connectEngine(reply["socket"]);
    ASSERT_GE(engine, 0);
    EXPECT_TRUE(eventually([&] { return session(kVmA)->connected.load(); })) << round;
    stop(kVmA);
    ::close(engine);
  }
  EXPECT_TRUE(eventually([&] { return sessions().engineThreads() == 0; }));
  // One connection for each round, though each round starts two sessions.
  EXPECT_EQ(countOf(log(), "engine connected"), 5u) << log();
}

TEST_F(VmnetTest, StopEndsOnceByExactIdAndChecksTheId) {
  ASSERT_EQ(start(kVmA)["ok"], true);
  // The same UUID in capitals. It passes the id check, but sessions are found by the exact text,
  // so nothing is stopped and the running session stays.
  std::string upper = "0F2E8C8A-5B7A-4C1D-9E0B-2A6F1C3D4E5F";
  EXPECT_EQ(stop(upper), (Json{{"ok", true}, {"stopped", 0}}));
  EXPECT_NE(session(kVmA), nullptr);
  // Holds the record past its removal from the registry, so that the fields the teardown resets
  // can be read afterwards.
  auto running = session(kVmA);
  EXPECT_EQ(stop(kVmA), (Json{{"ok", true}, {"stopped", 1}}));
  EXPECT_EQ(stop(kVmA), (Json{{"ok", true}, {"stopped", 0}}));
  // JSON equality treats 0 and 0.0 as equal, so the comparisons above would not notice a
  // floating-point count.
  EXPECT_TRUE(stop(kVmA)["stopped"].is_number_integer());
  EXPECT_EQ(stop(42), errorReply("bad vm id"));
  EXPECT_EQ(stop("0f2e8c8a5-b7a-4c1d-9e0b-2a6f1c3d4e5f"), errorReply("bad vm id"));
  EXPECT_EQ(call({{"v", 1}, {"op", "vmnet.stop"}}), errorReply("bad vm id"));

  // After the teardown: out of the list, socket gone, interface stopped, all released.
  EXPECT_NE(log().find("vmnet " + std::string(kVmA) +
                       ": session ended (stopped by the core); to guest 0 (+0 dropped), from "
                       "guest 0 (+0 dropped)\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(call({{"v", 1}, {"op", "vmnet.list"}}),
            (Json{{"ok", true}, {"sessions", Json::array()}}));
  EXPECT_FALSE(std::filesystem::exists(running->socketPath));
  EXPECT_LT(connectEngine(running->socketPath), 0);
  EXPECT_EQ(running->listenFd, -1);
  EXPECT_EQ(running->iface, nullptr);
  EXPECT_TRUE(running->rxBuffer.empty());
  EXPECT_TRUE(vmnet_.interface(1)->stopped);
  EXPECT_FALSE(vmnet_.attached(vmnet_.interface(1)));
  // The engine thread saw `closing` and went without a word.
  EXPECT_TRUE(eventually([&] { return sessions().engineThreads() == 0; }));
  EXPECT_EQ(log().find("nothing connected"), std::string::npos);
}

// Sessions that start and end one after another, their receive buffers filled as traffic fills
// them: each buffer's pages go back to the system at the teardown, the later ones as much as the
// first (the heap would have kept them once its mmap threshold had risen past their size).
TEST_F(VmnetTest, EveryEndedSessionGivesItsReceiveBufferBackToTheSystem) {
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(start(kVmA)["ok"], true);
    auto running = session(kVmA);
    uint8_t* bytes = running->rxBuffer.data();
    size_t size = running->rxBuffer.size();
    ASSERT_GT(size, 64u * 1024u);
    std::memset(bytes, 0xa5, size);
    ASSERT_GT(mappedPages(bytes, size), 0u);
    EXPECT_EQ(stop(kVmA)["stopped"], 1);
    EXPECT_EQ(mappedPages(bytes, size), 0u) << "session " << n;
  }
}

// Ops are matched whole and with their letter case, so neither the bare prefix nor a different
// spelling reaches a handler.
TEST_F(VmnetTest, UnknownVmnetOpsAreRefused) {
  for (const char* op : {"vmnet.Stop", "vmnet.", "vmnet.restart", "vmnet.LIST"}) {
    EXPECT_EQ(call({{"v", 1}, {"op", op}}), errorReply("unknown op")) << op;
  }
}

// The result follows vmnet's order, not the host's or the alphabet. The later br0 entry supplies
// the texts, br1 has none and shows its name, en9 is unknown to the host and does the same, and
// eth0 is left out because vmnet does not list it.
TEST_F(VmnetTest, InterfacesListsTheBridgeableOnesWithTheirDescriptions) {
  vmnet_.scriptSharedList(std::vector<std::string>{"br1", "br0", "en9"});
  hosts_.set(std::vector<platform::HostInterfaceInfo>{{"br0", "Old", "Old"},
                                                      {"br0", "Bridge", "Bridge"},
                                                      {"br1", std::nullopt, std::nullopt},
                                                      {"eth0", "Ethernet", "Ethernet"}});
  Json expected = {{"ok", true},
                   {"interfaces",
                    {{{"name", "br1"}, {"display", "br1"}, {"type", ""}},
                     {{"name", "br0"}, {"display", "Bridge"}, {"type", "Bridge"}},
                     {{"name", "en9"}, {"display", "en9"}, {"type", ""}}}}};
  EXPECT_EQ(call({{"v", 1}, {"op", "vmnet.interfaces"}}), expected);

  // Without host descriptions the bridgeable names are still listed, each shown under its own
  // name.
  hosts_.set(std::nullopt);
  EXPECT_EQ(call({{"v", 1}, {"op", "vmnet.interfaces"}})["interfaces"][1]["display"], "br0");
  // When vmnet gives no list the reply is still a success, with an empty array.
  vmnet_.scriptSharedList(std::nullopt);
  EXPECT_EQ(call({{"v", 1}, {"op", "vmnet.interfaces"}}),
            (Json{{"ok", true}, {"interfaces", Json::array()}}));
}

TEST_F(VmnetTest, WhatTheHostDoesNotAdmitForBridgingIsNeitherListedNorStarted) {
  vmnet_.scriptSharedList(std::vector<std::string>{"br1", "docker0", "en9"});
  hosts_.refuseBridging({"docker0"});
  Json listed = call({{"v", 1}, {"op", "vmnet.interfaces"}});
  std::vector<std::string> names;
  for (const auto& entry : listed["interfaces"]) names.push_back(entry["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"br1", "en9"}));
  EXPECT_EQ(start(kVmA, "bridged", "docker0"), errorReply("interface cannot be bridged"));
  EXPECT_TRUE(vmnet_.calls().empty());
  EXPECT_EQ(start(kVmA, "bridged", "br1")["ok"], true);
}

TEST_F(VmnetTest, TeardownRunsOnceWhenADeferredOneIsQueued) {
  ASSERT_EQ(start(kVmA)["ok"], true);
  auto s = session(kVmA);
  // Both calls run inside one block on the service queue. The deferred teardown can only queue
  // behind that block, so the direct one comes first and its reason is the one logged.
  service_.sync([&] {
    sessions().deferredTeardown(s, "engine disconnected");
    sessions().teardown(s, "stopped by the core");
  });
  // An empty block on the same serial queue: once it returns, the deferred teardown queued earlier
  // has run as well.
  service_.sync([] {});
  EXPECT_EQ(countOf(log(), "session ended"), 1u);
  EXPECT_NE(log().find("session ended (stopped by the core)"), std::string::npos);
}

TEST_F(VmnetTest, TheOwnersEngineConnectsAndTheTeardownClosesItWithASuspendedSource) {
  int engine = startConnected(kVmA);
  ASSERT_TRUE(waitForLog("vmnet " + std::string(kVmA) + ": engine connected (shared)\n"));
  auto s = session(kVmA);
  // The write source belongs to the session queue, so its state is read there. With no backlog it
  // exists but is suspended, the case in which the teardown has to resume it before cancelling.
  s->queue.sync([&] {
    EXPECT_NE(s->writeSource, nullptr);
    EXPECT_FALSE(s->writeArmed);
  });
  EXPECT_EQ(call({{"v", 1}, {"op", "vmnet.list"}})["sessions"][0]["connected"], true);
  EXPECT_EQ(stop(kVmA)["stopped"], 1);
  s->queue.sync([&] { EXPECT_EQ(s->writeSource, nullptr); });
  EXPECT_EQ(s->clientFd, -1);
  // The daemon's end is gone: the engine reads the end of the stream.
  char byte;
  // A read of 0 bytes is the end of the stream, which the engine gets only once the daemon's
  // descriptor is closed.
  EXPECT_EQ(::read(engine, &byte, 1), 0);
  ::close(engine);
  EXPECT_TRUE(eventually([&] { return sessions().engineThreads() == 0; }));
  // The relay's own "engine disconnected" found the session ended.
  EXPECT_EQ(countOf(log(), "session ended"), 1u);
}

// No stop request is sent here. The session notices the engine's close by itself and its teardown
// follows on another queue, so the test waits for the log line before it looks for the record.
TEST_F(VmnetTest, ABridgedEngineIsLoggedWithItsInterfaceAndItsCloseEndsTheSession) {
  vmnet_.scriptSharedList(std::vector<std::string>{"br0"});
  int engine = startConnected(kVmA, "bridged", "br0");
  ASSERT_TRUE(waitForLog(": engine connected (bridged via br0)\n"));
  ::close(engine);
  EXPECT_TRUE(waitForLog(": session ended (engine disconnected)"));
  EXPECT_EQ(session(kVmA), nullptr);
}

TEST_F(VmnetTest, NobodyConnectingEndsTheSessionAtTheDeadline) {
  // Shortens the wait for an engine to 200 ms. The logged reason still says 60 s, as its text does
  // not follow this setting.
  config_.engineWait = 200ms;
  ASSERT_EQ(start(kVmA)["ok"], true);
  EXPECT_TRUE(waitForLog(": session ended (nothing connected in 60 s); to guest 0 (+0 dropped)"));
  EXPECT_EQ(session(kVmA), nullptr);
}

TEST_F(VmnetTest, ARefusedStopIsNotWaitedForAndANeverCompletingOneIsGivenUp) {
  for (bool completes : {false, true}) {
    // `completes` selects whether vmnet accepts the stop. In neither round does the completion
    // arrive, so the accepted stop ends only by running out its wait.
    vmnet_.scriptStop(completes ? platform::kSuccess : platform::kFailure, false);
    ASSERT_EQ(start(kVmA)["ok"], true);
    auto s = session(kVmA);
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(stop(kVmA)["stopped"], 1);
    auto took = std::chrono::steady_clock::now() - before;
    // Only an accepted stop is waited for, up to its limit (300 ms here).
    if (completes) {
      // The bound lies 50 ms under the limit, to leave some slack in the timing.
      EXPECT_GE(took, 250ms);
    }
    // Giving up on vmnet's answer does not hold back the rest: the interface pointer, the receive
    // buffer and the socket file go in both rounds.
    EXPECT_EQ(s->iface, nullptr);
    EXPECT_TRUE(s->rxBuffer.empty());
    EXPECT_FALSE(std::filesystem::exists(s->socketPath));
  }
}

}  // namespace
}  // namespace tavik::vmnet
