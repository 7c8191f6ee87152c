#include "core/request_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>

namespace tavik {
namespace {

// The uid is a public field so that a test can change the console user between two requests to the
// same handler.
class FakeConsoleUser : public os::ConsoleUser {
 public:
  uint32_t uid = 501;
  uint32_t consoleUid() override { return uid; }
};

// Routes are stubbed so each case can tell where a request went.
class RequestHandlerTest : public ::testing::Test {
 protected:
  RequestHandlerTest()
      : service_("test.service"),
        sessions_(service_),
        handler_(
            ServiceIdentity{"", InstallMode::kLegacy}, console_, captures_, sessions_,
            [this](const Json& request, uint32_t) {
              usbCalls_++;
              if (!request.contains("vendorId") || !request["vendorId"].is_number() ||
                  !request.contains("productId") || !request["productId"].is_number()) {
                return errorReply("bad ids");
              }
              return errorReply("unknown op");
            },
            [this](const Json&, uint32_t uid) {
              vmnetUid_ = uid;
              return Json{{"ok", false}, {"error", "from vmnet"}};
            },
            [this](const Json&, uint32_t uid, int32_t pid) {
              attachUid_ = uid;
              attachPid_ = pid;
              return Reply(Json{{"ok", false}, {"error", "from attach"}});
            }) {}

  // Handles one request on the service queue and hands back the reply parsed again, so tests
  // compare values and not bytes. The text must be valid JSON, since the parse result is
  // dereferenced unchecked.
  Json run(const char* text, uint32_t uid) {
    Json reply;
    service_.sync([&] { reply = *parseJson(handler_.handle(*parseJson(text), uid).text()); });
    return reply;
  }

  os::SerialQueue service_;
  FakeConsoleUser console_;
  usb::CaptureRegistry captures_;
  vmnet::SessionRegistry sessions_;
  RequestHandler handler_;
  int usbCalls_ = 0;
  std::optional<uint32_t> vmnetUid_;
  std::optional<uint32_t> attachUid_;
  int32_t attachPid_ = 0;
};

// "vmnet.attach" goes to its own route with the peer's pid, after the same envelope checks.
TEST_F(RequestHandlerTest, AttachIsRoutedWithThePeersPidOnlyPastTheEnvelope) {
  auto attach = [&](const char* text, uint32_t uid) {
    Json reply;
    service_.sync([&] { reply = *parseJson(handler_.handle(*parseJson(text), uid, 777).text()); });
    return reply;
  };
  EXPECT_EQ(attach(R"({"v": 1, "op": "vmnet.attach"})", 502)["error"], "not console user");
  EXPECT_EQ(attach(R"({"v": 2, "op": "vmnet.attach"})", 501)["error"], "protocol version");
  EXPECT_FALSE(attachUid_);
  EXPECT_EQ(attach(R"({"v": 1, "op": "vmnet.attach"})", 501)["error"], "from attach");
  EXPECT_EQ(attachUid_, 501u);
  EXPECT_EQ(attachPid_, 777);
  EXPECT_FALSE(vmnetUid_);
}

TEST_F(RequestHandlerTest, EnvelopeIsCheckedThenTheOpIsRouted) {
  // The prefix match is case-sensitive: "VMNET.list" does not start with "vmnet.", goes to the USB
  // stub and, having no vendorId, comes back as "bad ids". With both ids present, the same route
  // answers "unknown op" instead.
  struct Case {
    const char* request;
    uint32_t uid;
    const char* expect;  // the "error", or "report" for the status report
  } cases[] = {
      {R"({"v": 1, "op": "list"})", 501, "report"},
      {R"({"v": 1.0, "op": "list"})", 501, "report"},
      {R"({"v": 3, "op": "list"})", 501, "protocol version"},
      {R"({"v": "1", "op": "list"})", 501, "protocol version"},
      {R"({"v": true, "op": "list"})", 501, "protocol version"},
      {R"({"op": "list"})", 501, "protocol version"},
      {R"({"v": 2, "op": "list"})", 0, "protocol version"},  // version first, even for root
      {R"({"v": 1, "op": "list"})", 0, "not console user"},
      {R"({"v": 1, "op": "list"})", 502, "not console user"},
      {R"({"v": 1, "op": "vmnet.nosuch"})", 501, "from vmnet"},
      {R"({"v": 1, "op": "vmnet.list"})", 501, "from vmnet"},
      {R"({"v": 1, "op": "VMNET.list"})", 501, "bad ids"},
      {R"({"v": 1, "op": "Vmnet.list"})", 501, "bad ids"},
      {R"({"v": 1, "op": "frobnicate"})", 501, "bad ids"},
      {R"({"v": 1, "op": "frobnicate", "vendorId": 1, "productId": 2})", 501, "unknown op"},
      {R"({"v": 1, "vendorId": 1, "productId": 2})", 501, "unknown op"},
      {R"({"v": 1, "op": 7, "vendorId": 1, "productId": 2})", 501, "unknown op"},
  };
  for (const auto& c : cases) {
    Json reply = run(c.request, c.uid);
    // Wrapped in a string because == on two char pointers would compare addresses. The full
    // content of a report is left to the tests below.
    if (std::string(c.expect) == "report") {
      EXPECT_EQ(reply["ok"], true) << c.request;
      EXPECT_EQ(reply["protocol"], 3) << c.request;
    } else {
      // The parentheses around Json keep the macro from splitting its argument at the commas
      // inside the braces.
      EXPECT_EQ(reply, (Json{{"ok", false}, {"error", c.expect}})) << c.request;
    }
  }
  // Shows that the caller's uid is passed on to the vmnet route unchanged.
  EXPECT_EQ(vmnetUid_, 501u);
}

TEST_F(RequestHandlerTest, NobodyIsServedWhileNoUserIsAtTheConsole) {
  // With console uid 0, caller 501 fails the comparison, while caller 0 matches it and is still
  // refused by the separate test for root.
  console_.uid = 0;
  EXPECT_EQ(run(R"({"v": 1, "op": "list"})", 501)["error"], "not console user");
  EXPECT_EQ(run(R"({"v": 1, "op": "list"})", 0)["error"], "not console user");
  console_.uid = 502;  // looked up anew for every request
  EXPECT_EQ(run(R"({"v": 1, "op": "list"})", 502)["ok"], true);
  // Two requests stopped at the envelope and the third was answered by the handler itself, so no
  // route ran.
  EXPECT_EQ(usbCalls_, 0);
}

TEST_F(RequestHandlerTest, StatusReportOfAnEmptyDaemonHasExactlyItsEightKeys) {
  Json report = run(R"({"v": 1, "op": "list"})", 501);
  EXPECT_EQ(report, (Json{{"ok", true},
                          {"captured", Json::array()},
                          {"lost", Json::array()},
                          {"held", Json::array()},
                          {"vmnet", Json::array()},
                          {"protocol", 3},
                          {"managed", "legacy"},
                          {"peerCheck", "uid"}}));
}

TEST_F(RequestHandlerTest, StatusReportShowsTheRegistriesAndTheTeam) {
  service_.sync([&] {
    captures_.standingCaptureRequests["1:2:"] = {1, 2, "", 0};
    captures_.heldInterfaces["1:2:"] = {};
    captures_.capturedDevices["3:4:S"] = nullptr;
    sessions_.insert(std::make_shared<vmnet::TavikVmnetSession>(
        "0F2E8C8A-5B7A-4C1D-9E0B-2A6F1C3D4E5F", "shared", std::nullopt, "02:00:00:00:00:01",
        "/var/run/tavik-vmnet/0F2E8C8A-5B7A-4C1D-9E0B-2A6F1C3D4E5F.sock", 501));
  });
  RequestHandler team(
      ServiceIdentity{"T3AM1D", InstallMode::kSystem}, console_, captures_, sessions_,
      [](const Json&, uint32_t) { return Json(); }, [](const Json&, uint32_t) { return Json(); });
  Json report;
  service_.sync([&] {
    report = *parseJson(team.handle(*parseJson(R"({"v": 1, "op": "list"})"), 501).text());
  });
  EXPECT_EQ(report["captured"], Json::array({"3:4:S"}));
  EXPECT_EQ(report["lost"], Json::array({"1:2:"}));
  EXPECT_EQ(report["held"], Json::array({"1:2:"}));
  ASSERT_EQ(report["vmnet"].size(), 1u);
  EXPECT_EQ(report["vmnet"][0]["id"], "0F2E8C8A-5B7A-4C1D-9E0B-2A6F1C3D4E5F");
  EXPECT_EQ(report["managed"], "system");
  EXPECT_EQ(report["peerCheck"], "team:T3AM1D");
}

// The report is written as text without the JSON library; byte for byte, members in the same
// order, it must be what the library writes for the same report built as a JSON tree.
TEST_F(RequestHandlerTest, StatusReportTextIsTheJsonLibrarysTextOfTheSameReport) {
  using namespace std::chrono_literals;
  auto now = std::chrono::system_clock::now();
  auto session = [&](const char* id, std::optional<std::string> interface, bool connected,
                     uint64_t counter, std::chrono::milliseconds age) {
    auto s = std::make_shared<vmnet::TavikVmnetSession>(
        id, interface ? "bridged" : "shared", interface, "02:00:00:00:00:01",
        std::string("/var/run/tavik-vmnet/") + id + ".sock", 501);
    s->connected = connected;
    s->toGuest = counter;
    s->toGuestDropped = counter / 3;
    s->fromGuest = counter / 5;
    s->fromGuestDropped = 1;
    s->hostArpBroadcast = counter / 7;
    s->started = now - age;
    return s;
  };
  struct State {
    const char* name;
    ServiceIdentity identity;
    std::vector<std::string> captured, standing, held;
    std::vector<std::shared_ptr<vmnet::TavikVmnetSession>> sessions;
  };
  const std::vector<State> states = {
      {"empty", {"", InstallMode::kLegacy}, {}, {}, {}, {}},
      {"keys to escape",
       {"T3AM\"1D", InstallMode::kSystem},
       {"1:2:a\"b\\c", "3:4:\n\t\x01\x1f", "9:9:\x7f/"},
       {"1:2:a\"b\\c",
        "5:6:Gr\xc3\xbc\xc3\x9f"
        "e \xe2\x9c\x93",
        "7:8:"},
       {"7:8:", "3:4:\n\t\x01\x1f"},
       {}},
      {"sessions",
       {"TEAM", InstallMode::kLegacy},
       {"1452:4660:"},
       {},
       {"1452:4660:"},
       {session("0F2E8C8A-5B7A-4C1D-9E0B-2A6F1C3D4E5F", std::nullopt, false, 0, 0ms),
        session("1F2E8C8A-5B7A-4C1D-9E0B-2A6F1C3D4E5F", "br\"0", true,
                std::numeric_limits<uint64_t>::max(), 3723456ms),
        session("2f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d4e5f", "br0", true, 123456789, 1500ms),
        // started after now: the wall clock was set back
        session("3F2E8C8A-5B7A-4C1D-9E0B-2A6F1C3D4E5F", std::nullopt, false, 42, -1250ms)}},
  };
  for (const auto& state : states) {
    usb::CaptureRegistry captures;
    for (const auto& key : state.captured) captures.capturedDevices[key] = nullptr;
    for (const auto& key : state.standing) captures.standingCaptureRequests[key] = {};
    for (const auto& key : state.held) captures.heldInterfaces[key] = {};
    vmnet::SessionRegistry sessions(service_);
    RequestHandler handler(
        state.identity, console_, captures, sessions, [](const Json&, uint32_t) { return Json(); },
        [](const Json&, uint32_t) { return Json(); });
    std::string text, expected;
    service_.sync([&] {
      for (const auto& s : state.sessions) sessions.insert(s);
      const auto& team = state.identity.ownTeam;
      expected = compactText(Json{{"ok", true},
                                  {"captured", captures.capturedView()},
                                  {"lost", captures.lostView()},
                                  {"held", captures.heldView()},
                                  {"vmnet", sessions.sessionList(now)},
                                  {"protocol", 3},
                                  {"managed", installModeText(state.identity.installMode)},
                                  {"peerCheck", team.empty() ? "uid" : "team:" + team}});
      text = handler.statusReport(now).text();
      // A second report is the same: nothing carries over but the room it needs.
      EXPECT_EQ(handler.statusReport(now).text(), text) << state.name;
    });
    EXPECT_EQ(text, expected) << state.name;
  }
}

// The group rule of headless hosts: many users are served, root never, whatever the rule says.
class GroupConsole : public os::ConsoleUser {
 public:
  uint32_t consoleUid() override { return 0; }
  bool serves(uint32_t uid) override { return uid == 0 || uid == 600 || uid == 601; }
  std::string rule() const override { return "group:vm"; }
};

TEST(RequestHandlerRule, ServesWhomTheRuleServesButNeverRootAndKeepsTheReportToItsEightKeys) {
  os::SerialQueue service("test.service");
  GroupConsole console;
  usb::CaptureRegistry captures;
  vmnet::SessionRegistry sessions(service);
  RequestHandler handler(
      ServiceIdentity{}, console, captures, sessions, [](const Json&, uint32_t) { return Json(); },
      [](const Json&, uint32_t) { return Json(); });
  auto ask = [&](uint32_t uid) {
    Json reply;
    service.sync([&] {
      reply = *parseJson(handler.handle({{"v", 1}, {"op", "list"}}, uid).text());
    });
    return reply;
  };
  EXPECT_EQ(ask(600)["ok"], true);
  // The rule is in the start lines, not in the report.
  Json report = ask(601);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report.size(), 8u) << report;
  EXPECT_FALSE(report.contains("console")) << report;
  EXPECT_EQ(ask(602)["error"], "not console user");
  EXPECT_EQ(ask(0)["error"], "not console user");
}

TEST(InstallMode, IsSystemOnlyInsideAnApplicationBundle) {
  EXPECT_EQ(installModeOf("/Applications/Tavik.app/Contents/MacOS/tavik-usb-helper"),
            InstallMode::kSystem);
  EXPECT_EQ(installModeOf("/Library/PrivilegedHelperTools/tavik-usb-helper"), InstallMode::kLegacy);
  // Being inside a bundle is not enough: the path has ".app/Contents/" but continues with
  // Resources, so the searched text is not found.
  EXPECT_EQ(installModeOf("/opt/Tavik.app/Contents/Resources/tavik-usb-helper"),
            InstallMode::kLegacy);
  EXPECT_EQ(installModeOf(""), InstallMode::kLegacy);
}

}  // namespace
}  // namespace tavik
