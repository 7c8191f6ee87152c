// The client channel of the real daemon: one line in, one line out, within the time limits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/json.h"
#include "harness/client.h"
#include "harness/daemon_process.h"
#include "harness/namespaces.h"

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBadJson = R"({"error":"bad json","ok":false})"
                             "\n";

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVIK_REQUIRE_NAMESPACES();
    setConsoleUser(kConsoleUid);
    daemon_ = DaemonProcess::start();
    ASSERT_TRUE(daemon_->waitForSocket(kClientSocket)) << daemon_->output();
  }
  std::unique_ptr<DaemonProcess> daemon_;
};

Json parsed(const std::string& reply) {
  auto json = parseJson(reply);
  return json ? *json : Json("<not json: " + reply + ">");
}

TEST_F(ChannelTest, ListIsAnsweredAsOneLineThenEndOfStream) {
  Exchange e = sendAndRead(kConsoleUid, "{\"v\": 1, \"op\": \"list\"}\n");
  ASSERT_FALSE(e.reply.empty());
  EXPECT_EQ(e.reply.back(), '\n');
  EXPECT_EQ(e.reply.find('\n'), e.reply.size() - 1);
  Json report = parsed(e.reply);
  EXPECT_EQ(report.size(), 8u);
  EXPECT_EQ(report["ok"], true);
}

TEST_F(ChannelTest, OnlyTheFirstRequestOfAConnectionIsAnswered) {
  Exchange e = sendAndRead(kConsoleUid, "{\"v\": 1, \"op\": \"list\"}\n{\"v\": 3}\n");
  EXPECT_EQ(e.reply.find('\n'), e.reply.size() - 1) << e.reply;
  EXPECT_EQ(parsed(e.reply)["ok"], true);
}

TEST_F(ChannelTest, ASilentClientGetsBadJsonAfterAboutTwoSeconds) {
  Exchange e = sendAndRead(kConsoleUid, "");
  EXPECT_EQ(e.reply, kBadJson);
  EXPECT_GE(e.elapsed, 1900ms);
  EXPECT_LT(e.elapsed, 5s);
}

TEST_F(ChannelTest, ATricklingClientIsClosedWithoutAReplyAtTheDeadline) {
  std::string out = runAs(kConsoleUid, [] {
    int fd = connectTo(kClientSocket);
    auto start = std::chrono::steady_clock::now();
    std::string reply;
    for (int i = 0; i < 8; ++i) {  // one byte every 400 ms, never a line feed
      if (::send(fd, "{", 1, MSG_NOSIGNAL) != 1) break;
      reply = readToEnd(fd, 400ms);
      if (!reply.empty()) break;
    }
    reply += readToEnd(fd, 3s);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    ::close(fd);
    return std::to_string(ms.count()) + "|" + reply;
  });
  auto bar = out.find('|');
  ASSERT_NE(bar, std::string::npos);
  EXPECT_EQ(out.substr(bar + 1), "");
  EXPECT_LT(std::stoll(out.substr(0, bar)), 3200);  // closed near the 2 s deadline, not later
}

TEST_F(ChannelTest, AnObjectWithoutALineFeedIsAnsweredAfterAHalfClose) {
  Exchange e = sendAndRead(kConsoleUid, R"({"v": 1, "op": "list"})", kClientSocket, true);
  EXPECT_EQ(parsed(e.reply)["ok"], true);
  EXPECT_LT(e.elapsed, 1500ms);
}

TEST_F(ChannelTest, RequestsThatAreNotAJsonObjectGetBadJson) {
  for (const char* text : {"[1, 2]", "42", "\"list\"", "nonsense", "{\"v\": 1,", "", "null"}) {
    EXPECT_EQ(sendAndRead(kConsoleUid, std::string(text) + "\n").reply, kBadJson) << text;
  }
}

// A request object of exactly n bytes: {"v":1,"op":"list","pad":"xxx..."}.
std::string paddedList(size_t n) {
  std::string head = R"({"v":1,"op":"list","pad":")";
  return head + std::string(n - head.size() - 2, 'x') + "\"}";
}

TEST_F(ChannelTest, ALineOfExactly65536BytesIsAnsweredAndALongerOneIsCut) {
  std::string exact = paddedList(65536);
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(parsed(sendAndRead(kConsoleUid, exact + "\n").reply)["ok"], true);
  // The line feed is never read there: what follows stays unread too.
  EXPECT_EQ(parsed(sendAndRead(kConsoleUid, exact + "\nmore").reply)["ok"], true);
  EXPECT_EQ(sendAndRead(kConsoleUid, paddedList(65537) + "\n").reply, kBadJson);
  // A valid object in the first 65,536 bytes is answered even though the line goes on.
  EXPECT_EQ(parsed(sendAndRead(kConsoleUid, exact + "garbage\n").reply)["ok"], true);
}

TEST_F(ChannelTest, RootAndUsersNotAtTheConsoleAreNotServed) {
  for (uid_t uid : {uid_t{0}, kOtherUid}) {
    EXPECT_EQ(parsed(request(R"({"v": 1, "op": "list"})", uid)),
              (Json{{"ok", false}, {"error", "not console user"}}))
        << uid;
  }
  EXPECT_EQ(parsed(request(R"({"v": 3, "op": "list"})", 0))["error"], "protocol version");
}

TEST_F(ChannelTest, AChangeOfConsoleUserCountsFromTheNextRequest) {
  const std::string list = R"({"v": 1, "op": "list"})";
  for (int round = 0; round < 3; ++round) {
    // Rewritten in place, within one tick of the file clock, and once after a settled file.
    if (round == 2) std::this_thread::sleep_for(2500ms);
    setConsoleUser(kOtherUid);
    EXPECT_EQ(parsed(request(list, kConsoleUid))["error"], "not console user") << round;
    EXPECT_EQ(parsed(request(list, kOtherUid))["ok"], true) << round;
    setConsoleUser(kConsoleUid);
    EXPECT_EQ(parsed(request(list, kOtherUid))["error"], "not console user") << round;
    EXPECT_EQ(parsed(request(list, kConsoleUid))["ok"], true) << round;
  }
  setConsoleUser(0);
  EXPECT_EQ(parsed(request(list, kConsoleUid))["error"], "not console user");
}

TEST_F(ChannelTest, AClientThatLeavesBeforeTheReplyLeavesThePerrorLineAndTheNextIsServed) {
  runAs(kConsoleUid, [] {
    int fd = connectTo(kClientSocket);
    ::send(fd, R"({"v": 1, "op": "list"})", 22, MSG_NOSIGNAL);
    ::close(fd);  // the daemon reads to the end of stream, then its reply cannot be written
    return std::string();
  });
  EXPECT_TRUE(daemon_->waitForOutput("tavik-usb-helper: write: Broken pipe\n", 5s))
      << daemon_->output();
  EXPECT_EQ(parsed(request(R"({"v": 1, "op": "list"})", kConsoleUid))["ok"], true);
}

}  // namespace
}  // namespace tavik::testing
