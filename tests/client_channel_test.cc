// The client channel of the real daemon: one line in, one line out, within the time limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/client_channel.h"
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
  EXPECT_EQ(report.size(), 8u) << report;  // the status report's eight keys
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

TEST_F(ChannelTest, AFloodOfClientsThatLeaveBeforeTheirReplyLogsOnlyTheFirstFew) {
  runAs(kOtherUid, [] {
    for (int i = 0; i < 200; ++i) {
      int fd = connectTo(kClientSocket);
      ::send(fd, "{}\n", 3, MSG_NOSIGNAL);
      ::close(fd);
    }
    return std::string();
  });
  EXPECT_EQ(parsed(request(R"({"v": 1, "op": "list"})", kConsoleUid))["ok"], true);
  std::string out = daemon_->output();
  size_t lines = 0;
  for (size_t at = out.find("write: "); at != std::string::npos; at = out.find("write: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, LimitedLogLine::kFirstLines) << out;
}

// One byte through a pipe, within the timeout.
bool waitForByte(int fd, std::chrono::milliseconds timeout = 10s) {
  pollfd readable{fd, POLLIN, 0};
  char byte;
  return ::poll(&readable, 1, static_cast<int>(timeout.count())) == 1 && ::read(fd, &byte, 1) == 1;
}

TEST_F(ChannelTest, IdleConnectionsOfAnotherUserDoNotHoldUpTheConsoleUser) {
  constexpr size_t kIdle = 50;
  int ready[2], go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  std::string seen;
  std::thread other([&] {
    seen = runAs(kOtherUid, [&] {
      std::vector<int> idle;
      for (size_t i = 0; i < kIdle; ++i) idle.push_back(connectTo(kClientSocket));
      ::write(ready[1], "r", 1);
      if (!waitForByte(go[0])) return std::string("no go");
      // Now that the console user has had its answer: which of these has the daemon closed, or
      // answered already? Then what does each one that is still open get in the end?
      size_t open = 0, closed = 0, answered = 0, failed = 0;
      std::vector<int> waiting;
      for (int fd : idle) {
        pollfd p{fd, POLLIN, 0};
        if (fd < 0) {
          ++failed;
        } else if (::poll(&p, 1, 0) == 0) {
          ++open;
          waiting.push_back(fd);
        } else {
          (readToEnd(fd, 1s).empty() ? closed : answered)++;
        }
      }
      std::string later;
      for (int fd : waiting) later += readToEnd(fd, 10s) == kBadJson ? "b" : "?";
      for (int fd : idle) ::close(fd);
      return std::to_string(open) + " " + std::to_string(closed) + " " + std::to_string(answered) +
             " " + std::to_string(failed) + " " + later;
    });
  });
  EXPECT_TRUE(waitForByte(ready[0], 30s));  // and on all the same, so that the child ends
  Exchange list = sendAndRead(kConsoleUid, "{\"v\": 1, \"op\": \"list\"}\n");
  ::write(go[1], "g", 1);
  other.join();
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  EXPECT_EQ(parsed(list.reply)["ok"], true) << list.reply;
  // Answered while every connection of the other user was still before its deadline, and none
  // of them was closed for it: one user keeps at most kMaxReadingPerUser in reading, and the rest
  // wait for their turn. Each is then answered as a silent client is, in turn.
  std::istringstream fields(seen);
  size_t open = 0, closed = 0, answered = 0, failed = 0;
  std::string later;
  fields >> open >> closed >> answered >> failed >> later;
  EXPECT_EQ(answered, 0u) << seen;
  EXPECT_EQ(failed, 0u) << seen;
  EXPECT_EQ(open, kIdle) << seen;
  EXPECT_EQ(closed, 0u) << seen;
  EXPECT_EQ(later, std::string(kIdle, 'b')) << seen;
}

TEST_F(ChannelTest, OtherUsersHoldingEveryPlaceDoNotHoldUpTheConsoleUser) {
  // Eight other users, each with its share of idle connections: together every place the channel
  // has. The console user is answered while all of theirs are still before their deadline.
  constexpr int kUsers = kMaxHeldConnections / kMaxReadingPerUser;
  int ready[2], go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  std::vector<std::string> open(kUsers);
  std::vector<std::thread> users;
  for (int u = 0; u < kUsers; ++u) {
    users.emplace_back([&, u] {
      open[u] = runAs(kOtherUid + 1 + uid_t(u), [&] {
        std::vector<int> idle;
        for (size_t i = 0; i < kMaxReadingPerUser; ++i) idle.push_back(connectTo(kClientSocket));
        ::write(ready[1], "r", 1);
        if (!waitForByte(go[0])) return std::string("no go");
        size_t stillOpen = 0;  // neither answered nor closed
        for (int fd : idle) {
          pollfd p{fd, POLLIN, 0};
          if (fd >= 0 && ::poll(&p, 1, 0) == 0) ++stillOpen;
          ::close(fd);
        }
        return std::to_string(stillOpen);
      });
    });
  }
  for (int u = 0; u < kUsers; ++u) EXPECT_TRUE(waitForByte(ready[0], 30s));
  std::this_thread::sleep_for(100ms);  // every one of them accepted
  // Accepted before its line comes, the console user's connection needs a place of its own.
  std::string reply = runAs(kConsoleUid, [] {
    int fd = connectTo(kClientSocket);
    std::this_thread::sleep_for(100ms);
    ::send(fd, "{\"v\": 1, \"op\": \"list\"}\n", 23, MSG_NOSIGNAL);
    std::string r = readToEnd(fd, 10s);
    ::close(fd);
    return r;
  });
  for (int u = 0; u < kUsers; ++u) ::write(go[1], "g", 1);
  for (auto& t : users) t.join();
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  Json answer = parsed(reply);
  EXPECT_TRUE(answer.is_object() && answer["ok"] == true) << reply;
  size_t stillOpen = 0;
  for (const auto& n : open) stillOpen += std::stoul(n == "no go" ? "0" : n);
  // One of theirs gave up its place for it; the others were neither answered nor closed.
  EXPECT_EQ(stillOpen, kMaxHeldConnections - 1);
}

TEST_F(ChannelTest, FortyConnectionsOfTheConsoleUserAtOnceAreAllAnswered) {
  // A VM product starting many VMs at once: every connection is made, and accepted, before any
  // sends its line, so more than kMaxReadingPerUser of one user are in hand at once.
  constexpr size_t kConnections = 40;
  std::string replies = runAs(kConsoleUid, [] {
    std::vector<int> fds;
    for (size_t i = 0; i < kConnections; ++i) fds.push_back(connectTo(kClientSocket));
    std::this_thread::sleep_for(200ms);
    for (int fd : fds) ::send(fd, "{\"v\": 1, \"op\": \"list\"}\n", 23, MSG_NOSIGNAL);
    std::string seen;
    for (int fd : fds) {
      auto reply = parseJson(readToEnd(fd, 10s));
      seen += reply && (*reply)["ok"] == true ? "a" : "-";
      ::close(fd);
    }
    return seen;
  });
  EXPECT_EQ(replies, std::string(kConnections, 'a'));
}

TEST_F(ChannelTest, DeeplyNestedRequestsAreBadJsonAndTheDaemonServesOn) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string objects;
  for (int i = 0; i < 4000; ++i) objects += "{\"a\":";
  objects += "{}" + std::string(3999, '}');
  for (const std::string& line :
       {R"({"v": 1, "op": "capture", "vendorId": 1, "productId": 2, "serial": )" + nested(30000) +
            "}",
        R"({"v": 1, "op": "vmnet.start", "id": )" + nested(10000) + "}",
        R"({"v": 1, "op": "vmnet.start", "id": "6F9619FF-8B86-D011-B42D-00C04FC964FF", "mode": )" +
            objects + "}"}) {
    EXPECT_EQ(sendAndRead(kConsoleUid, line + "\n").reply, kBadJson) << line.substr(0, 80);
  }
  EXPECT_EQ(parsed(request(R"({"v": 1, "op": "list"})", kConsoleUid))["ok"], true);
  EXPECT_TRUE(daemon_->running());
}

// The processor time the process has used so far, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stol(field);
    if (n == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST_F(ChannelTest, AFailingAcceptBacksOffAndServesOnceItCanAgain) {
  // With no descriptor to spare, every accept fails while a connection waits in the backlog.
  rlimit saved{};
  ASSERT_EQ(::prlimit(daemon_->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit none{1, saved.rlim_max};
  ASSERT_EQ(::prlimit(daemon_->pid(), RLIMIT_NOFILE, &none, nullptr), 0);
  Exchange list;
  std::thread client([&] { list = sendAndRead(kConsoleUid, "{\"v\": 1, \"op\": \"list\"}\n"); });
  std::this_thread::sleep_for(300ms);
  long before = cpuTicks(daemon_->pid());
  std::this_thread::sleep_for(1s);
  long used = cpuTicks(daemon_->pid()) - before;
  ASSERT_EQ(::prlimit(daemon_->pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  client.join();
  // A thread that spins on the failing accept uses the whole second; the pauses leave it idle.
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 4) << used << " ticks in one second";
  EXPECT_EQ(parsed(list.reply)["ok"], true) << list.reply;
}

}  // namespace
}  // namespace tavik::testing
