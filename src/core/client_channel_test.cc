#include "core/client_channel.h"

#include "support/stderr_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tavik {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fds[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  std::string rest() {  // what the daemon side has not read
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fds[0], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, size_t(n));
    return out;
  }
  int fds[2] = {-1, -1};
};

auto soon() {
  return std::chrono::steady_clock::now() + 2s;
}

TEST(ReadRequestLine, TakesTheLineAndLeavesWhatFollowsUnread) {
  SocketPair pair;
  pair.send("{\"v\":1}\n{\"second\":2}\n");
  RequestText line = readRequestLine(pair.fds[0], soon());
  EXPECT_EQ(line.outcome, ReadOutcome::kLine);
  EXPECT_EQ(line.text, "{\"v\":1}");
  EXPECT_EQ(pair.rest(), "{\"second\":2}\n");
}

TEST(ReadRequestLine, StopsAtTheCapWithTheRestUnread) {
  SocketPair pair;
  std::string big(70000, 'a');
  std::thread writer([&] { pair.send(big + "\n"); });
  RequestText line = readRequestLine(pair.fds[0], soon());
  std::string rest;
  while (rest.size() < 70001 - kMaxRequestBytes) rest += pair.rest();
  writer.join();
  EXPECT_EQ(line.text.size(), kMaxRequestBytes);
  EXPECT_EQ(rest.size(), 70001 - kMaxRequestBytes);
}

TEST(ReadRequestLine, EndOfStreamGivesWhatWasReadAndAPassedDeadlineTimesOut) {
  {
    SocketPair pair;
    pair.send("{\"v\":1");
    ::shutdown(pair.fds[1], SHUT_WR);
    RequestText line = readRequestLine(pair.fds[0], soon());
    EXPECT_EQ(line.outcome, ReadOutcome::kLine);
    EXPECT_EQ(line.text, "{\"v\":1");
  }
  {
    SocketPair pair;
    pair.send("{}\n");
    RequestText line = readRequestLine(pair.fds[0], std::chrono::steady_clock::now() - 1ms);
    EXPECT_EQ(line.outcome, ReadOutcome::kTimedOut);
    EXPECT_EQ(pair.rest(), "{}\n");
  }
}

TEST(ClientChannel, RefusedPeersAreAnsweredButOnlyTheFirstEightAreLogged) {
  os::SerialQueue service("test.service");
  int checks = 0, handled = 0;
  ClientChannel channel(
      -1, "T3AM",
      [&](int, const std::string& team) {
        ++checks;
        return PeerCheckResult{false, "peer is not signed by team " + team + " (-67050)"};
      },
      service,
      [&](const Json&, uint32_t) {
        ++handled;
        return Json{{"ok", true}};
      });
  std::vector<std::string> replies;
  testing::StderrCapture err;
  for (int i = 0; i < 9; ++i) {
    SocketPair pair;
    pair.send("{\"v\":1,\"op\":\"list\"}\n");
    channel.serve(pair.fds[0]);
    pair.fds[0] = -1;  // closed by serve
    char buf[256] = {};
    ssize_t n = ::recv(pair.fds[1], buf, sizeof buf, 0);
    replies.emplace_back(buf, n > 0 ? size_t(n) : 0);
  }
  std::string log = err.text();
  EXPECT_EQ(checks, 9);
  EXPECT_EQ(handled, 0);
  for (const auto& r : replies) {
    EXPECT_EQ(r,
              "{\"error\":\"unsigned-client: peer is not signed by team T3AM (-67050)\","
              "\"ok\":false}\n");
  }
  std::string line = "tavik-usb-helper: refused a client of uid " + std::to_string(::getuid()) +
                     ": peer is not signed by team T3AM (-67050)\n";
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += line;
  EXPECT_EQ(log, eight);
}

TEST(ClientChannel, WithoutAnOwnTeamThePeerCheckNeverRunsAndRequestsRunOnTheServiceQueue) {
  os::SerialQueue service("test.service");
  bool checked = false, onQueue = false;
  uint32_t seenUid = 12345;
  ClientChannel channel(
      -1, "",
      [&](int, const std::string&) {
        checked = true;
        return PeerCheckResult{};
      },
      service,
      [&](const Json& request, uint32_t uid) {
        onQueue = service.isCurrent();
        seenUid = uid;
        return Json{{"ok", true}, {"echo", request["op"]}};
      });
  SocketPair pair;
  pair.send("{\"v\":1,\"op\":\"list\"}\n");
  channel.serve(pair.fds[0]);
  pair.fds[0] = -1;
  char buf[256] = {};
  ssize_t n = ::recv(pair.fds[1], buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "{\"echo\":\"list\",\"ok\":true}\n");
  EXPECT_FALSE(checked);
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(seenUid, ::geteuid());
}

}  // namespace
}  // namespace tavik
