#include "core/client_channel.h"

#include "support/stderr_capture.h"
#include "support/unix_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "usb/capture_registry.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;

// The daemon's end, fds[0], is non-blocking as accepted connections are.
struct SocketPair {
  SocketPair() {
    // A constructor cannot use ASSERT_EQ, which returns from its function. If the call fails, fds
    // stay -1 and the destructor skips them.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  }
  ~SocketPair() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void send(const std::string& bytes) {
    // This end blocks: a send larger than the socket buffer waits until the other side reads, so a
    // big text needs a thread of its own. A failed assertion leaves only this function, not the
    // test.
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

// Everything the daemon side wrote before it closed.
std::string readReply(int fd) {
  // Blocks until the other end is closed, so it is called after serve(). A read error ends the
  // loop the same way and is not reported.
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

using Progress = RequestLine::Progress;
using Clock = RequestLine::Clock;

// Reads as the channel does: whenever poll says the descriptor is readable, until the line is
// complete or timed out.
Progress readLine(RequestLine& line, int fd) {
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    // Five seconds without bytes give kReading, which the callers' comparison with kComplete turns
    // into a failure instead of a hang.
    if (::poll(&readable, 1, 5000) != 1) return Progress::kReading;
    Progress progress = line.readReady(fd, Clock::now());
    if (progress != Progress::kReading) return progress;
  }
}

TEST(RequestLine, TakesTheFirstLineWithoutItsLineFeed) {
  SocketPair pair;
  pair.send("{\"v\":1}\n{\"second\":2}\n");
  RequestLine line(Clock::now());
  EXPECT_EQ(line.readReady(pair.fds[0], Clock::now()), Progress::kComplete);
  EXPECT_EQ(line.text(), "{\"v\":1}");
}

TEST(RequestLine, StopsAtTheCapWithTheRestUnread) {
  SocketPair pair;
  // With the line feed this makes 70001 bytes: 65536 become the request and 4465 must remain. The
  // writer has its own thread because its send may block until the reads below make room.
  std::string big(70000, 'a');
  std::thread writer([&] { pair.send(big + "\n"); });
  RequestLine line(Clock::now());
  EXPECT_EQ(readLine(line, pair.fds[0]), Progress::kComplete);
  std::string rest;
  while (rest.size() < 70001 - kMaxRequestBytes) rest += pair.rest();
  writer.join();
  EXPECT_EQ(line.text().size(), kMaxRequestBytes);
  EXPECT_EQ(rest.size(), 70001 - kMaxRequestBytes);
}

TEST(RequestLine, GathersALineThatComesInPiecesUntilItsLineFeedOrEndOfStream) {
  for (bool halfClose : {false, true}) {
    SocketPair pair;
    RequestLine line(Clock::now());
    pair.send("{\"v\":");
    EXPECT_EQ(line.readReady(pair.fds[0], Clock::now()), Progress::kReading);
    EXPECT_EQ(line.readReady(pair.fds[0], Clock::now()), Progress::kReading);  // nothing new
    pair.send("1");
    // Here the closing brace never comes: end of stream hands the text over as it is, though it is
    // not whole JSON.
    if (halfClose) {
      ::shutdown(pair.fds[1], SHUT_WR);
    } else {
      pair.send("}\n");
    }
    EXPECT_EQ(readLine(line, pair.fds[0]), Progress::kComplete);
    EXPECT_EQ(line.text(), halfClose ? "{\"v\":1" : "{\"v\":1}");
  }
}

TEST(RequestLine, BytesAfterTheDeadlineTimeOutUnlessTheyCompleteTheLine) {
  // Puts the deadline 1 ms in the past. {} is whole JSON, yet without a line feed it times out;
  // with one, the same late read completes.
  auto longAgo = Clock::now() - kRequestDeadline - 1ms;
  {
    SocketPair pair;
    RequestLine line(longAgo);
    pair.send("{}");
    EXPECT_EQ(line.readReady(pair.fds[0], Clock::now()), Progress::kTimedOut);
  }
  {
    SocketPair pair;
    RequestLine line(longAgo);
    pair.send("{}\n");
    EXPECT_EQ(line.readReady(pair.fds[0], Clock::now()), Progress::kComplete);
    EXPECT_EQ(line.text(), "{}");
  }
}

TEST(RequestLine, FallsQuietTwoSecondsAfterTheLastBytes) {
  SocketPair pair;
  // Accepted 1.5 s ago, so the first quiet limit is 0.5 s ahead. The byte read below moves it to
  // about 3.5 s after the accept, past the 2 s request deadline: the two limits are kept apart.
  auto accepted = Clock::now() - 1500ms;
  RequestLine line(accepted);
  EXPECT_FALSE(line.quietSince(accepted + kIoTimeLimit - 1ms));
  EXPECT_TRUE(line.quietSince(accepted + kIoTimeLimit));
  pair.send("{");
  auto now = Clock::now();
  EXPECT_EQ(line.readReady(pair.fds[0], now), Progress::kReading);
  EXPECT_EQ(line.quietUntil(), now + kIoTimeLimit);
}

TEST(ClientChannel, RefusedPeersAreAnsweredButOnlyTheFirstEightAreLogged) {
  os::SerialQueue service("test.service");
  int checks = 0, handled = 0;
  ClientChannel channel(
      os::UniqueFd(), "T3AM",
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
      os::UniqueFd(), "",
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

// A handler that is told the peer's process gets the pid it connected with, and a descriptor its
// reply carries reaches the client with the reply.
TEST(ClientChannel, APeerHandlerLearnsThePeersPidAndItsReplysDescriptorReachesTheClient) {
  os::SerialQueue service("test.service");
  int32_t seenPid = 0;
  ClientChannel channel(
      os::UniqueFd(), "", [](int, const std::string&) { return PeerCheckResult{}; }, service,
      ClientChannel::PeerHandler([&](const Json&, uint32_t, int32_t pid) {
        seenPid = pid;
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        EXPECT_EQ(::write(ends[1], "q", 1), 1);
        ::close(ends[1]);
        Reply reply(Json{{"ok", true}});
        reply.attach(os::UniqueFd(ends[0]));
        return reply;
      }));
  SocketPair pair;
  pair.send("{\"v\":1,\"op\":\"vmnet.attach\"}\n");
  channel.serve(pair.fds[0]);
  pair.fds[0] = -1;
  auto got = testing::receiveWithDescriptors(pair.fds[1]);
  EXPECT_EQ(got.bytes, "{\"ok\":true}\n");
  EXPECT_EQ(seenPid, ::getpid());  // a socket pair's peer is this process
  ASSERT_EQ(got.descriptors.size(), 1u);
  os::UniqueFd received(got.descriptors[0]);
  char byte = 0;
  EXPECT_EQ(::read(received.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'q');
}

// The channel reads a complete line without taking it out of the socket and takes it after the
// reply: a connection closed with bytes unread would be reset, and the client would read
// ECONNRESET instead of the end of the reply.
TEST(ClientChannel, RepliesEndInEndOfStreamWhateverCameAfterTheLine) {
  os::SerialQueue service("test.service");
  ClientChannel channel(
      os::UniqueFd(), "", [](int, const std::string&) { return PeerCheckResult{}; }, service,
      [](const Json&, uint32_t) {
        return Json{{"ok", true}};
      });
  struct Case {
    std::string sent, reply;
  };
  for (const Case& c :
       {Case{"{\"v\":1}\n", "{\"ok\":true}\n"},
        Case{"{\"v\":1}\n{\"second\":2}\n" + std::string(1000, 'x'), "{\"ok\":true}\n"},
        Case{"nonsense\nmore", "{\"error\":\"bad json\",\"ok\":false}\n"}}) {
    SocketPair pair;
    pair.send(c.sent);
    channel.serve(pair.fds[0]);
    pair.fds[0] = -1;
    std::string reply;
    char buf[256];
    ssize_t n;
    while ((n = ::recv(pair.fds[1], buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
    EXPECT_EQ(n, 0) << c.sent.substr(0, 20) << ": " << std::strerror(errno);
    EXPECT_EQ(reply, c.reply);
  }
}

// Runs fn on a thread with a stack of the given size, as the platform makes its secondary threads.
void onStackOf(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  auto start = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  // The thread gets a pointer to the caller's function, not a copy; the join below keeps that
  // function alive until the thread has ended. The cast only fits it into void*, and start puts
  // the const back.
  ASSERT_EQ(pthread_create(&thread, &attributes, start, const_cast<std::function<void()>*>(&fn)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// depth arrays inside one another, or depth objects {"a":{"a":...}}.
std::string nested(size_t depth, bool objects = false) {
  if (!objects) return std::string(depth, '[') + std::string(depth, ']');
  // Each turn opens one level and the final {} is the innermost: depth 3 gives {"a":{"a":{}}}. The
  // depth must be at least 1 here, or the count of closing braces would wrap.
  std::string text;
  for (size_t i = 1; i < depth; ++i) text += "{\"a\":";
  text += "{}";
  return text + std::string(depth - 1, '}');
}

TEST(ClientChannel, RequestsNestedTooDeeplyAreBadJsonAndTheDeepestTakenFitASmallStack) {
  const std::string capture = R"({"v":1,"op":"capture","vendorId":1,"productId":2,"serial":)";
  const std::string start = R"({"v":1,"op":"vmnet.start","id":)";
  const std::string withMode =
      R"({"v":1,"op":"vmnet.start","id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","mode":)";
  // The request object is the first level of its nesting.
  const size_t inside = kMaxJsonDepth - 1;
  struct Case {
    std::string line;
    bool taken;
  } cases[] = {
      {capture + nested(30000) + "}", false},        {start + nested(10000) + "}", false},
      {withMode + nested(4000, true) + "}", false},  {capture + nested(inside + 1) + "}", false},
      {capture + nested(inside) + "}", true},        {start + nested(inside) + "}", true},
      {withMode + nested(inside, true) + "}", true},
  };

  os::SerialQueue service("test.service");
  int handled = 0;
  ClientChannel channel(os::UniqueFd(), "", {}, service, [&](const Json& request, uint32_t) {
    ++handled;
    return Json{{"ok", true}, {"echo", request}};
  });
  onStackOf(512 * 1024, [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line.substr(0, 100));
      ASSERT_LT(c.line.size(), kMaxRequestBytes);
      SocketPair pair;
      pair.send(c.line + "\n");
      channel.serve(pair.fds[0]);
      pair.fds[0] = -1;  // closed by serve
      std::string reply = readReply(pair.fds[1]);
      if (!c.taken) {
        EXPECT_EQ(reply, "{\"error\":\"bad json\",\"ok\":false}\n");
        continue;
      }
      // What the request path does with a request's values, on this stack: the reply that holds
      // the request has been written above; the key's text form and a copy remain.
      auto request = parseJson(c.line);
      ASSERT_TRUE(request);
      EXPECT_EQ(reply, compactText(Json{{"ok", true}, {"echo", *request}}) + "\n");
      Json copy = *request;
      EXPECT_EQ(copy, *request);
      EXPECT_TRUE(usb::deviceKey(copy).starts_with(copy.contains("serial") ? "1:2:[[" : ":"));
    }
  });
  EXPECT_EQ(handled, 3);
}

// A listening socket at a fresh path, non-blocking as the daemon's is made.
os::UniqueFd listenAt(const std::string& path) {
  os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::unlink(path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

// A client that asks for a reply bigger than the socket buffer and does not read it holds its own
// connection only: the next client is answered meanwhile, and the first still gets all of its
// reply when it reads within the send time-out.
TEST(ClientChannel, AClientThatDoesNotReadABigReplyDoesNotHoldUpTheNext) {
  const std::string big(4 << 20, 'x');
  const std::string path = "/tmp/tavik-channel-test-" + std::to_string(::getpid()) + ".sock";
  os::SerialQueue service("test.service");
  ClientChannel channel(listenAt(path), "", {}, service, [&](const Json& request, uint32_t) {
    return request["op"] == "big" ? Json{{"ok", true}, {"pad", big}} : Json{{"ok", true}};
  });
  std::thread served([&] { channel.run(); });

  os::UniqueFd silent(testing::connectTo(path));
  ASSERT_TRUE(silent);
  const std::string bigRequest = "{\"v\":1,\"op\":\"big\"}\n";
  ASSERT_EQ(::send(silent.get(), bigRequest.data(), bigRequest.size(), 0),
            ssize_t(bigRequest.size()));
  // Its reply has filled the socket: the channel has moved on from it.
  pollfd filled{silent.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&filled, 1, 5000), 1);

  for (int i = 0; i < 3; ++i) {
    os::UniqueFd next(testing::connectTo(path));
    ASSERT_TRUE(next);
    const std::string request = "{\"v\":1,\"op\":\"small\"}\n";
    ASSERT_EQ(::send(next.get(), request.data(), request.size(), 0), ssize_t(request.size()));
    EXPECT_EQ(readReply(next.get()), "{\"ok\":true}\n");
  }
  std::string got = readReply(silent.get());
  std::string whole = compactText(Json{{"ok", true}, {"pad", big}}) + "\n";
  EXPECT_TRUE(got == whole) << got.size() << " of " << whole.size() << " bytes";

  channel.stop();
  served.join();
  ::unlink(path.c_str());
}

// A refused client costs the log nothing after the first eight: no count of the silent ones
// either, however long the channel runs.
TEST(ClientChannel, RefusalsAfterTheFirstEightStaySilentWithNoCountLine) {
  const std::string path = "/tmp/tavik-channel-refusals-" + std::to_string(::getpid()) + ".sock";
  os::SerialQueue service("test.service");
  testing::StderrCapture err;
  ClientChannel channel(
      listenAt(path), "T3AM",
      [](int, const std::string&) {
        return PeerCheckResult{false, "no peer audit token"};
      },
      service,
      [](const Json&, uint32_t) {
        return Json{{"ok", true}};
      },
      100ms);
  std::thread serving([&] { channel.run(); });
  for (int i = 0; i < 12; ++i) {
    os::UniqueFd client(testing::connectTo(path));
    if (!client) {
      ADD_FAILURE() << "no connection";
      break;
    }
    EXPECT_EQ(readReply(client.get()),
              "{\"error\":\"unsigned-client: no peer audit token\",\"ok\":false}\n");
  }
  std::this_thread::sleep_for(500ms);  // five count periods
  channel.stop();
  serving.join();
  ::unlink(path.c_str());
  std::string line = "tavik-usb-helper: refused a client of uid " + std::to_string(::getuid()) +
                     ": no peer audit token\n";
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += line;
  EXPECT_EQ(err.text(), eight);
}

}  // namespace
}  // namespace tavik
