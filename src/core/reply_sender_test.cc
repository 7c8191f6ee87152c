#include "core/reply_sender.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/stderr_capture.h"
#include "support/unix_socket.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using Writer = ReplySender::Writer;

// The daemon's end is non-blocking, as accepted connections are; the client's end blocks.
struct Connection {
  Connection() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    daemon.reset(fds[0]);
    client.reset(fds[1]);
  }
  // Everything until end of stream; the error that ended it instead, if one did.
  std::string readAll(int* error = nullptr) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(client.get(), buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
    if (error) *error = n < 0 ? errno : 0;
    return out;
  }
  os::UniqueFd daemon, client;
};

// More than the socket takes at once, so that its writing must wait for the client.
std::string biggerThanTheSocketBuffer() {
  std::string text(4 << 20, 'x');
  text.back() = '\n';
  return text;
}

TEST(ReplySender, ADescriptorGoesOnceWithTheFirstBytesAndTheSenderKeepsNoCopy) {
  ReplySender sender;
  for (Writer writer : {Writer::kCaller, Writer::kSender}) {
    for (const std::string& text : {std::string("{\"ok\":true}\n"), biggerThanTheSocketBuffer()}) {
      SCOPED_TRACE(std::to_string(text.size()) + (writer == Writer::kCaller ? " caller" : ""));
      Connection c;
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      os::UniqueFd readEnd(ends[0]);
      std::thread client([&] {
        auto got = testing::receiveWithDescriptors(c.client.get());
        EXPECT_EQ(got.bytes, text);
        ASSERT_EQ(got.descriptors.size(), 1u);
        EXPECT_EQ(got.readsWithDescriptors, 1);
        EXPECT_TRUE(got.firstReadHadOne);
        // It is the pipe's write end: what goes in comes out of the read end.
        os::UniqueFd writeEnd(got.descriptors[0]);
        EXPECT_EQ(::write(writeEnd.get(), "p", 1), 1);
      });
      sender.send(std::move(c.daemon), text, 0, writer, os::UniqueFd(ends[1]));
      client.join();
      sender.drain();
      char byte = 0;
      EXPECT_EQ(::read(readEnd.get(), &byte, 1), 1);
      EXPECT_EQ(byte, 'p');
      // Every write end is closed now, the sender's too: the read end is at its end.
      EXPECT_EQ(::read(readEnd.get(), &byte, 1), 0);
    }
  }
}

TEST(ReplySender, ADescriptorOfAReplyThatCannotBeSentIsClosed) {
  ReplySender sender;
  Connection c;
  c.client.reset();  // the client has gone
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  os::UniqueFd readEnd(ends[0]);
  {
    testing::StderrCapture quiet;  // the write failure's log line
    sender.send(std::move(c.daemon), "{\"ok\":true}\n", 0, Writer::kCaller, os::UniqueFd(ends[1]));
    sender.drain();
  }
  char byte;
  EXPECT_EQ(::read(readEnd.get(), &byte, 1), 0);
}

TEST(ReplySender, EveryReplyArrivesWholeAndEndsInEndOfStreamWhoeverWritesIt) {
  ReplySender sender;
  for (Writer writer : {Writer::kCaller, Writer::kSender}) {
    for (const std::string& text : {std::string("{\"ok\":true}\n"), biggerThanTheSocketBuffer()}) {
      SCOPED_TRACE(std::to_string(text.size()) + (writer == Writer::kCaller ? " caller" : ""));
      Connection c;
      // Bytes after the request that the channel only looked at: taken out before the close, so
      // that the close ends the stream instead of resetting it.
      const std::string after = "{\"second\":2}\n";
      ASSERT_EQ(::send(c.client.get(), after.data(), after.size(), 0), ssize_t(after.size()));
      // send() returns before the client reads: a big reply goes on from the sender's thread.
      sender.send(std::move(c.daemon), text, after.size(), writer);
      int error = -1;
      std::string got = c.readAll(&error);
      EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes";
      EXPECT_EQ(error, 0) << std::strerror(error);
    }
  }
}

TEST(ReplySender, AReplyThatFindsNoRoomForTheTimeLimitIsCutAndLoggedWhileOthersGoOut) {
  testing::StderrCapture err;
  ReplySender sender;
  Connection silent;
  sender.send(std::move(silent.daemon), biggerThanTheSocketBuffer(), 0, Writer::kCaller);
  // Meanwhile another client's reply goes out at once, whoever writes it.
  for (Writer writer : {Writer::kCaller, Writer::kSender}) {
    Connection next;
    sender.send(std::move(next.daemon), "{\"ok\":true}\n", 0, writer);
    EXPECT_EQ(next.readAll(), "{\"ok\":true}\n");
  }
  EXPECT_EQ(err.text(), "");
  sender.drain();  // the silent client's reply is given up after kIoTimeLimit
  std::string got = silent.readAll();
  EXPECT_LT(got.size(), biggerThanTheSocketBuffer().size());
  EXPECT_NE(got.back(), '\n');
  EXPECT_EQ(err.text(), "tavik-usb-helper: write: " + std::string(std::strerror(EAGAIN)) + "\n");
}

TEST(ReplySender, AReplyForAFullSenderWaitsForRoomAndTheLastGoesOutBeforeTheEnd) {
  std::string big = biggerThanTheSocketBuffer();
  Connection first, second;
  std::atomic<bool> handedOver{false};
  std::string secondGot;
  std::thread reader;
  {
    ReplySender sender(1);
    sender.send(std::move(first.daemon), big, 0, Writer::kCaller);  // held: its rest waits
    std::thread t([&] {
      sender.send(std::move(second.daemon), big, 0, Writer::kSender);
      handedOver = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(handedOver);  // no room while the first is held
    EXPECT_TRUE(first.readAll() == big);
    t.join();
    EXPECT_TRUE(handedOver);
    reader = std::thread([&] { secondGot = second.readAll(); });
  }  // the sender's end waits for the second reply to go out
  reader.join();
  EXPECT_TRUE(secondGot == big) << secondGot.size() << " of " << big.size() << " bytes";
}

// Waits up to `limit` for the text to hold `part`.
bool waitForText(const testing::StderrCapture& err, const std::string& part,
                 std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    if (err.text().find(part) != std::string::npos) return true;
  }
  return err.text().find(part) != std::string::npos;
}

// The failures past the first few are counted wherever they happen: a write on the caller's
// thread that fails at once, while the sender's own thread has nothing to do, still has its
// count written within the period.
TEST(ReplySender, FailuresLeftOutOnTheCallersThreadAreCountedWithinThePeriod) {
  testing::StderrCapture err;
  ReplySender sender(kMaxSendingReplies, 200ms);
  // One reply from the sender's thread; once drained, that thread waits for the next.
  Connection first;
  sender.send(std::move(first.daemon), "{\"ok\":true}\n", 0, Writer::kSender);
  EXPECT_EQ(first.readAll(), "{\"ok\":true}\n");
  sender.drain();
  const int failures = int(LimitedLogLine::kFirstLines) + 3;
  for (int i = 0; i < failures; ++i) {
    Connection gone;
    gone.client.reset();  // the client left before its reply
    sender.send(std::move(gone.daemon), "{\"ok\":true}\n", 0, Writer::kCaller);
  }
  const std::string count = " tavik-usb-helper: 3 more replies could not be written";
  EXPECT_TRUE(waitForText(err, count, 3s)) << err.text();
  std::string log = err.text();
  std::string one = "tavik-usb-helper: write: " + std::string(std::strerror(EPIPE)) + "\n";
  size_t lines = 0;
  for (size_t at = log.find(one); at != std::string::npos; at = log.find(one, at + 1)) ++lines;
  EXPECT_EQ(lines, LimitedLogLine::kFirstLines) << log;
}

}  // namespace
}  // namespace tavik
