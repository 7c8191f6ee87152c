#include "core/request_handler.h"

#include <gtest/gtest.h>

#include <optional>

namespace tavik {
namespace {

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
            [this](const Json& request) {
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
            }) {}

  Json run(const char* text, uint32_t uid) {
    Json reply;
    service_.sync([&] { reply = handler_.handle(*parseJson(text), uid); });
    return reply;
  }

  os::SerialQueue service_;
  FakeConsoleUser console_;
  usb::CaptureRegistry captures_;
  vmnet::SessionRegistry sessions_;
  RequestHandler handler_;
  int usbCalls_ = 0;
  std::optional<uint32_t> vmnetUid_;
};

TEST_F(RequestHandlerTest, EnvelopeIsCheckedThenTheOpIsRouted) {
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
    if (std::string(c.expect) == "report") {
      EXPECT_EQ(reply["ok"], true) << c.request;
      EXPECT_EQ(reply["protocol"], 3) << c.request;
    } else {
      EXPECT_EQ(reply, (Json{{"ok", false}, {"error", c.expect}})) << c.request;
    }
  }
  EXPECT_EQ(vmnetUid_, 501u);
}

TEST_F(RequestHandlerTest, NobodyIsServedWhileNoUserIsAtTheConsole) {
  console_.uid = 0;
  EXPECT_EQ(run(R"({"v": 1, "op": "list"})", 501)["error"], "not console user");
  EXPECT_EQ(run(R"({"v": 1, "op": "list"})", 0)["error"], "not console user");
  console_.uid = 502;  // looked up anew for every request
  EXPECT_EQ(run(R"({"v": 1, "op": "list"})", 502)["ok"], true);
  EXPECT_EQ(usbCalls_, 0);
}

TEST_F(RequestHandlerTest, StatusReportOfAnEmptyDaemonHasExactlyTheEightKeys) {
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
      [](const Json&) { return Json(); }, [](const Json&, uint32_t) { return Json(); });
  Json report;
  service_.sync([&] { report = team.handle(*parseJson(R"({"v": 1, "op": "list"})"), 501); });
  EXPECT_EQ(report["captured"], Json::array({"3:4:S"}));
  EXPECT_EQ(report["lost"], Json::array({"1:2:"}));
  EXPECT_EQ(report["held"], Json::array({"1:2:"}));
  ASSERT_EQ(report["vmnet"].size(), 1u);
  EXPECT_EQ(report["vmnet"][0]["id"], "0F2E8C8A-5B7A-4C1D-9E0B-2A6F1C3D4E5F");
  EXPECT_EQ(report["managed"], "system");
  EXPECT_EQ(report["peerCheck"], "team:T3AM1D");
}

TEST(InstallMode, IsSystemOnlyInsideAnApplicationBundle) {
  EXPECT_EQ(installModeOf("/Applications/Tavik.app/Contents/MacOS/tavik-usb-helper"),
            InstallMode::kSystem);
  EXPECT_EQ(installModeOf("/Library/PrivilegedHelperTools/tavik-usb-helper"), InstallMode::kLegacy);
  EXPECT_EQ(installModeOf("/opt/Tavik.app/Contents/Resources/tavik-usb-helper"),
            InstallMode::kLegacy);
  EXPECT_EQ(installModeOf(""), InstallMode::kLegacy);
}

}  // namespace
}  // namespace tavik
