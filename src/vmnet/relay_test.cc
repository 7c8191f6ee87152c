/*
 * Sends Ethernet frames through a session's relay in both directions and checks what arrives, in
 * which order, and which counter each frame lands in. A test plays the engine at one end of a
 * socket, where each frame follows a 4-byte length, and a scripted vmnet layer plays the network
 * at the other end. The first tests call the framing and ARP functions directly; the rest start a
 * session, connect an engine and wait for the counters, the log or the recorded writes to settle.
 * State that belongs to a session's queue is read by a block run on that queue, and teardown is
 * followed through the service queue.
 */
#include <poll.h>

#include "vmnet/engine_frame.h"
#include "vmnet/vmnet_test_fixture.h"

namespace tavik::vmnet {
namespace {

using Frame = std::vector<uint8_t>;

// The bridged host's own address in the ARP tests: frames to it are candidates for the rewrite,
// frames to another address are not.
const platform::LinkAddress kHost = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

// An ARP frame (IPv4 over Ethernet) to the given destination with the given operation.
Frame arpFrame(const platform::LinkAddress& destination, uint8_t operation, size_t length = 42) {
  // The default of 42 bytes is a 14-byte Ethernet header and a 28-byte ARP body. What is not
  // filled in below, the ARP sender and target addresses among it, stays zero. The length must be
  // at least 6 for the destination to fit.
  Frame f(length, 0);
  std::copy(destination.begin(), destination.end(), f.begin());
  // These 16 bytes land at offsets 6 to 21: the source address, EtherType 0x0806 at 12, hardware
  // type 1 at 14, protocol type 0x0800 at 16, the address lengths 6 and 4 at 18 and 19, and the
  // operation at 20. The tests below change single bytes by these offsets.
  const uint8_t rest[] = {0x02, 0,    0,    0,    0, 0x07, 0x08, 0x06,
                          0x00, 0x01, 0x08, 0x00, 6, 4,    0x00, operation};
  // A frame under 22 bytes has no room for all of the header bytes and keeps zeros there, so that
  // the copy does not run past its end.
  if (length >= 22) std::copy(std::begin(rest), std::end(rest), f.begin() + 6);
  return f;
}

// A frame that can be told from its neighbours: n stands big-endian in the first four bytes and
// 0xab fills the rest, so a lost, repeated or reordered frame shows in a comparison. The length
// must be at least 4. The EtherType reads 0xabab, so the relay does not take such a frame for ARP.
Frame numbered(uint32_t n, size_t length) {
  Frame f(length, 0xab);
  encodeLength(n, f.data());
  return f;
}

// The frame as it travels on the engine's socket, with its length in front: 60 bytes become 64,
// starting with 00 00 00 3c.
std::string engineBytes(const Frame& frame) {
  auto copy = framedCopy(frame.data(), frame.size());
  return std::string(copy.begin(), copy.end());
}

// A stream socket may take only part of a write, so the loop goes on from where the last one
// ended. A failed write marks the test as failed but leaves only this helper; the calling test
// runs on.
void sendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
}

// Reads engine frames from the engine side until `count` have come or the stream goes quiet.
std::vector<Frame> readFrames(int fd, size_t count, int quietMs = 5000) {
  // May return fewer frames than asked for, so callers check the size, and may return more when
  // one read carried them. Bytes of an unfinished frame are lost on return, so a second call on
  // the same socket works only when the first ended on a frame boundary.
  std::vector<Frame> frames;
  std::string buffer;
  char chunk[65536];
  while (frames.size() < count) {
    pollfd p{fd, POLLIN, 0};
    // The limit is for each wait, not for the whole call: a stream that keeps sending is read for
    // as long as it takes.
    if (::poll(&p, 1, quietMs) <= 0) break;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    while (buffer.size() >= 4) {
      uint32_t length = decodeLength(reinterpret_cast<const uint8_t*>(buffer.data()));
      // The rest of this frame comes with a later read; its first bytes stay in the buffer until
      // then.
      if (buffer.size() < 4 + length) break;
      frames.emplace_back(buffer.begin() + 4, buffer.begin() + 4 + length);
      buffer.erase(0, 4 + length);
    }
  }
  return frames;
}

TEST(EngineFrame, LengthIsBigEndianInFront) {
  Frame f(60, 1);
  auto copy = framedCopy(f.data(), f.size());
  ASSERT_EQ(copy.size(), 64u);
  EXPECT_EQ(copy[0], 0);
  EXPECT_EQ(copy[3], 0x3c);
  EXPECT_EQ(decodeLength(copy.data()), 60u);
  uint8_t big[4];
  encodeLength(0x01020304, big);
  EXPECT_EQ(big[0], 1);
  EXPECT_EQ(big[3], 4);
}

// Each case gives the bytes of one read and what must come of them: the frames found, the bytes
// used up and the length that cannot be right. An unfinished frame is neither used up nor an
// error, since the rest may still come; a bad length stops the parse, but the frames before it
// still count.
TEST(EngineFrame, ParsingFindsWholeFramesInPlaceAndStopsAtAPartOrABadLength) {
  auto bytes = [](std::initializer_list<Frame> frames, std::string tail = {}) {
    std::string all;
    for (const auto& f : frames) all += engineBytes(f);
    return all + tail;
  };
  // 1514 is the largest length that the parse below accepts and 1515 the first that it refuses, so
  // these two prefixes stand on either side of the limit.
  std::string lengthOnly(4, '\0');
  encodeLength(1514, reinterpret_cast<uint8_t*>(lengthOnly.data()));
  std::string tooLong(4, '\0');
  encodeLength(1515, reinterpret_cast<uint8_t*>(tooLong.data()));
  struct Case {
    const char* what;
    std::string data;
    size_t capacity;
    std::vector<uint32_t> lengths;
    size_t consumed;
    std::optional<uint32_t> bad;
  } cases[] = {
      {"nothing", "", 8, {}, 0, std::nullopt},
      {"part of a length", std::string(3, '\0'), 8, {}, 0, std::nullopt},
      {"a length without its frame", lengthOnly, 8, {}, 0, std::nullopt},
      {"two whole frames",
       bytes({Frame(60, 1), Frame(1514, 2)}),
       8,
       {60, 1514},
       64 + 1518,
       std::nullopt},
      {"a whole frame and part of one",
       bytes({Frame(60, 1)}, lengthOnly + "ab"),
       8,
       {60},
       64,
       std::nullopt},
      {"a zero length after a frame", bytes({Frame(1, 1)}, std::string(4, '\0')), 8, {1}, 5, 0},
      {"a length over the largest frame", tooLong + std::string(1515, 'x'), 8, {}, 0, 1515},
      {"no more frames than asked for",
       bytes({Frame(60, 1), Frame(60, 2), Frame(60, 3)}),
       2,
       {60, 60},
       128,
       std::nullopt},
  };
  for (const auto& c : cases) {
    FrameSpan spans[8];
    auto* data = reinterpret_cast<const uint8_t*>(c.data.data());
    FrameParse parse = parseEngineFrames(data, c.data.size(), 1514, spans, c.capacity);
    // An ASSERT because the loop below indexes the expected lengths by the number of frames found.
    ASSERT_EQ(parse.frames, c.lengths.size()) << c.what;
    size_t at = 0;
    for (size_t i = 0; i < parse.frames; ++i) {
      EXPECT_EQ(spans[i].length, c.lengths[i]) << c.what;
      // An offset names the frame itself, past its prefix: with two frames of 60 and 1514 bytes
      // the offsets are 4 and 68, and 1582 bytes are consumed.
      EXPECT_EQ(spans[i].offset, at + 4) << c.what;
      at += 4 + spans[i].length;
    }
    EXPECT_EQ(parse.consumed, c.consumed) << c.what;
    EXPECT_EQ(parse.badLength, c.bad) << c.what;
  }
}

// Each negative case differs from the accepted reply in one respect, so each condition of the
// rewrite is tested by itself.
TEST(HostArpRewrite, OnlyARepliesToTheHostBecomeBroadcasts) {
  const platform::LinkAddress other = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  // Takes the frame by value and returns the changed copy. Byte 13 turns EtherType 0x0806 into
  // 0x0800, byte 15 the hardware type from 1 into 6, and byte 16 the protocol type from 0x0800
  // into 0x8600.
  auto withByte = [](Frame f, size_t at, uint8_t value) {
    f[at] = value;
    return f;
  };
  struct Case {
    const char* what;
    Frame frame;
    bool changed;
  } cases[] = {
      {"reply to the host", arpFrame(kHost, 2), true},
      {"longer reply to the host", arpFrame(kHost, 2, 60), true},
      {"request", arpFrame(kHost, 1), false},
      {"reply to another station", arpFrame(other, 2), false},
      {"under 42 bytes", arpFrame(kHost, 2, 41), false},
      {"not ARP", withByte(arpFrame(kHost, 2), 13, 0x00), false},
      {"not Ethernet hardware", withByte(arpFrame(kHost, 2), 15, 0x06), false},
      {"not IPv4", withByte(arpFrame(kHost, 2), 16, 0x86), false},
      {"hardware length", withByte(arpFrame(kHost, 2), 18, 8), false},
      {"protocol length", withByte(arpFrame(kHost, 2), 19, 16), false},
  };
  // Not const, because the rewrite works in the frame's own bytes; the copy taken first shows that
  // nothing after the six destination bytes changed.
  for (auto& c : cases) {
    Frame before = c.frame;
    EXPECT_EQ(hostArpRewrite(c.frame.data(), c.frame.size(), kHost), c.changed) << c.what;
    if (c.changed) {
      EXPECT_EQ(Frame(c.frame.begin(), c.frame.begin() + 6), Frame(6, 0xff)) << c.what;
      EXPECT_EQ(Frame(c.frame.begin() + 6, c.frame.end()), Frame(before.begin() + 6, before.end()));
    } else {
      EXPECT_EQ(c.frame, before) << c.what;
    }
  }
}

class RelayTest : public VmnetTest {};

// Nothing waits to be written, and the write source is suspended.
void expectNoBacklog(TavikVmnetSession& s) {
  // These three members change on the session's queue, so they are read there, in one block that
  // sees them at the same moment. A pending buffer that exists but is empty counts as nothing
  // waiting.
  s.queue.sync([&] {
    EXPECT_TRUE(!s.pending || s.pending->empty());
    EXPECT_TRUE(s.outbox.empty());
    EXPECT_FALSE(s.writeArmed);
  });
}

// A bad length is refused from the prefix alone: no body is sent for 0, 1515 or 0xffffffff, and
// the session still ends. After such a length the start of the next frame is unknown, so the
// stream cannot be picked up again. A length of 1 passes, as the relay sets no minimum above zero.
TEST_F(RelayTest, FromGuestFrameLengthsAreBoundedByMaxPacket) {
  struct Case {
    uint32_t length;
    bool relayed;
  } cases[] = {{1514, true}, {1, true}, {0, false}, {1515, false}, {0xffffffff, false}};
  for (const auto& c : cases) {
    int engine = startConnected(kVmA);
    // Each case starts another interface, so the latest is found by the number started so far.
    auto* interface = vmnet_.interface(vmnet_.started());
    std::string bytes(4, '\0');
    encodeLength(c.length, reinterpret_cast<uint8_t*>(bytes.data()));
    if (c.relayed) bytes += std::string(c.length, 'x');
    sendAll(engine, bytes);
    if (c.relayed) {
      ASSERT_TRUE(eventually([&] { return vmnet_.written(interface).size() == 1; })) << c.length;
      EXPECT_EQ(vmnet_.written(interface)[0].size(), c.length);
      EXPECT_EQ(session(kVmA)->fromGuest, 1u);
      stop(kVmA);
    } else {
      EXPECT_TRUE(waitForLog("vmnet " + std::string(kVmA) + ": bad frame length " +
                             std::to_string(c.length) + " from the engine\n"));
      EXPECT_TRUE(waitForLog("session ended (engine disconnected)"));
      EXPECT_TRUE(vmnet_.written(interface).empty());
      EXPECT_TRUE(eventually([&] { return session(kVmA) == nullptr; }));
      // Stops between the cases keep the log lines of each case apart.
      ASSERT_TRUE(eventually([&] { return sessions().engineThreads() == 0; }));
      // An empty block on a serial queue returns only once the blocks queued before it have run,
      // so the teardown's work is over before the next case.
      service_.sync([] {});
    }
    ::close(engine);
    // The next case starts a session for the same VM and must not meet the engine thread of this
    // one.
    ASSERT_TRUE(eventually([&] { return sessions().engineThreads() == 0; }));
  }
}

TEST_F(RelayTest, FramesAreFoundWhateverWritesCarryThem) {
  int engine = startConnected(kVmA);
  auto* interface = vmnet_.interface(1);
  Frame a = numbered(1, 60), b = numbered(2, 1514), c = numbered(3, 100);
  sendAll(engine, engineBytes(a) + engineBytes(b));  // two frames in one write
  std::string split = engineBytes(c);
  // 104 writes for a frame of 100 bytes, the prefix included. The pauses give the relay the chance
  // to read in the middle of the prefix as well as in the middle of the frame.
  for (char byte : split) {  // one frame in many writes
    sendAll(engine, std::string(1, byte));
    std::this_thread::sleep_for(100us);
  }
  ASSERT_TRUE(eventually([&] { return vmnet_.written(interface).size() == 3; }));
  EXPECT_EQ(vmnet_.written(interface), (std::vector<Frame>{a, b, c}));
  EXPECT_EQ(session(kVmA)->fromGuest, 3u);

  // Closed halfway through a frame: nothing of it reaches vmnet.
  sendAll(engine, engineBytes(numbered(4, 200)).substr(0, 100));
  ::close(engine);
  EXPECT_TRUE(
      waitForLog("session ended (engine disconnected); to guest 0 (+0 dropped), from "
                 "guest 3 (+0 dropped)"));
  EXPECT_EQ(vmnet_.written(interface).size(), 3u);
}

TEST_F(RelayTest, RefusedFramesAreCountedAndTheRelayGoesOn) {
  int engine = startConnected(kVmA);
  vmnet_.scriptWrites({platform::kFailure, platform::kPacketTooBig});
  for (uint32_t n = 1; n <= 3; ++n) sendAll(engine, engineBytes(numbered(n, 64)));
  auto s = session(kVmA);
  // Waits for the sum, since the three frames may reach the relay in one read or in several; only
  // when all are counted are the single counters final.
  ASSERT_TRUE(eventually([&] { return s->fromGuest + s->fromGuestDropped == 3; }));
  EXPECT_EQ(s->fromGuestDropped, 2u);
  EXPECT_EQ(s->fromGuest, 1u);
  EXPECT_EQ(vmnet_.written(vmnet_.interface(1)), (std::vector<Frame>{numbered(3, 64)}));
  ::close(engine);
}

// Frames the interface's guard refused are the guest's dropped frames too, in the description
// and the end line, counted as they were when the interface stopped.
TEST_F(RelayTest, FramesTheInterfaceRefusedCountAsDroppedFromTheGuest) {
  int engine = startConnected(kVmA);
  auto s = session(kVmA);
  auto* interface = vmnet_.interface(1);
  vmnet_.scriptWrites({platform::kFailure});
  for (uint32_t n = 1; n <= 2; ++n) sendAll(engine, engineBytes(numbered(n, 64)));
  ASSERT_TRUE(eventually([&] { return s->fromGuest + s->fromGuestDropped == 2; }));
  vmnet_.setRefused(interface, 5);
  Json described;
  service_.sync([&] { described = sessionDescription(*s); });
  // The one refused write and the interface's own 5 make 6.
  EXPECT_EQ(described["fromGuestDropped"], 6);
  EXPECT_EQ(described["fromGuest"], 1);
  ::close(engine);
  EXPECT_TRUE(waitForLog(std::string(kVmA) +
                         ": session ended (engine disconnected); to guest 0 (+0 dropped), from "
                         "guest 1 (+6 dropped)\n"))
      << log();
  vmnet_.setRefused(interface, 50);  // after its stop: no longer asked
  service_.sync([&] { described = sessionDescription(*s); });
  // Asking the interface again would give 1 + 50 = 51. The count was fixed when the interface
  // stopped, so a description made after that does not change.
  EXPECT_EQ(described["fromGuestDropped"], 6);
}

// The engine's MAC typed differently from the start's: one line names both, once per session.
TEST_F(RelayTest, AGuestSendingWithAnotherMacThanTheStartsIsToldOfOnce) {
  // Writes the address into bytes 6 to 11, the Ethernet source. Each pair of hex digits starts 3
  // characters after the one before, and the frame number in bytes 0 to 3 stays as it was.
  auto from = [](const char* mac, uint32_t n) {
    Frame f = numbered(n, 60);
    for (size_t i = 0; i < 6; ++i)
      f[6 + i] = static_cast<uint8_t>(std::stoi(std::string(mac + 3 * i, 2), nullptr, 16));
    return f;
  };
  const std::string line = "vmnet " + std::string(kVmA) +
                           ": the guest sends with MAC 52:54:00:12:34:56, but the session was "
                           "started with " +
                           kMac + "; give the engine the MAC that \"vmnet.start\" names\n";
  int engine = startConnected(kVmA);
  // One frame from the right MAC, two from a wrong one and one from a second wrong one: neither
  // the repeat nor the new address may bring another line.
  sendAll(engine, engineBytes(from(kMac, 1)) + engineBytes(from("52:54:00:12:34:56", 2)) +
                      engineBytes(from("52:54:00:12:34:56", 3)) +
                      engineBytes(from("52:54:00:aa:bb:cc", 4)));
  // A foreign source address is only reported here: all four frames still count as relayed.
  ASSERT_TRUE(eventually([&] { return session(kVmA)->fromGuest == 4; }));
  EXPECT_TRUE(waitForLog(line)) << log();
  ::close(engine);
  EXPECT_TRUE(waitForLog("session ended (engine disconnected)"));
  // The search for a second line starts behind the first. The session has ended by then, so its
  // frames can add no more lines.
  size_t first = log().find(line);
  EXPECT_EQ(log().find("the guest sends with MAC", first + line.size()), std::string::npos)
      << log();

  // Frames from the start's own MAC: no line.
  int own = startConnected(kVmB);
  sendAll(own, engineBytes(from(kMac, 5)));
  ASSERT_TRUE(eventually([&] { return session(kVmB)->fromGuest == 1; }));
  ::close(own);
  EXPECT_TRUE(waitForLog(std::string(kVmB) + ": session ended (engine disconnected)"));
  EXPECT_EQ(log().find(std::string(kVmB) + ": the guest sends"), std::string::npos) << log();
}

TEST_F(RelayTest, FramesOfOneReadGoToVmnetTogetherAndARefusalDropsOnlyItsFrame) {
  int engine = startConnected(kVmA);
  auto s = session(kVmA);
  auto* interface = vmnet_.interface(1);
  vmnet_.scriptWrites({platform::kSuccess, platform::kFailure});
  std::string bytes;
  std::vector<Frame> sent;
  for (uint32_t n = 0; n < 130; ++n) {
    sent.push_back(numbered(n, 64));
    bytes += engineBytes(sent.back());
  }
  sendAll(engine, bytes);
  ASSERT_TRUE(eventually([&] { return s->fromGuest + s->fromGuestDropped == 130; }));
  // The scripted failure costs one frame, not the rest of its batch: 129 of 130 go out.
  EXPECT_EQ(s->fromGuestDropped, 1u);
  // The frames that went out are the ones sent, in order, but for the one refused.
  auto written = vmnet_.written(interface);
  ASSERT_EQ(written.size(), 129u);
  // Which frame was refused depends on how the reads split the stream, so it is found here: the
  // lists agree up to it, and from there on each written frame equals the sent one a place further
  // on. If the last frame was refused, missing is 129 and the comparison that follows is of empty
  // ranges.
  size_t missing = 0;
  while (missing < written.size() && written[missing] == sent[missing]) ++missing;
  EXPECT_TRUE(std::equal(written.begin() + static_cast<std::ptrdiff_t>(missing), written.end(),
                         sent.begin() + static_cast<std::ptrdiff_t>(missing) + 1));
  // A batch per write, not a write per frame.
  EXPECT_LE(vmnet_.writes(interface), 10);
  ::close(engine);
}

TEST_F(RelayTest, ArpRepliesToTheBridgedHostGoOutAsBroadcastsOnlyInBridgedMode) {
  vmnet_.scriptSharedList(std::vector<std::string>{"br0"});
  hosts_.setLinkAddress("br0", kHost);
  Frame reply = arpFrame(kHost, 2);
  Frame broadcast = reply;
  std::fill(broadcast.begin(), broadcast.begin() + 6, 0xff);

  int bridged = startConnected(kVmA, "bridged", "br0");
  // The reply and the request are both ARP and each cause a lookup, though only the reply is
  // rewritten; the numbered frame causes none.
  sendAll(bridged,
          engineBytes(reply) + engineBytes(arpFrame(kHost, 1)) + engineBytes(numbered(9, 60)));
  ASSERT_TRUE(eventually([&] { return vmnet_.written(vmnet_.interface(1)).size() == 3; }));
  EXPECT_EQ(vmnet_.written(vmnet_.interface(1))[0], broadcast);
  EXPECT_EQ(vmnet_.written(vmnet_.interface(1))[1], arpFrame(kHost, 1));
  EXPECT_EQ(session(kVmA)->hostArpBroadcast, 1u);
  EXPECT_EQ(session(kVmA)->fromGuest, 3u);
  // Looked up for each ARP frame, not for other traffic.
  EXPECT_EQ(hosts_.linkAddressLookups(), 2);

  // The same reply on the shared network goes out with its destination unchanged, as there is no
  // bridged host to answer there.
  int shared = startConnected(kVmB);
  sendAll(shared, engineBytes(reply));
  ASSERT_TRUE(eventually([&] { return vmnet_.written(vmnet_.interface(2)).size() == 1; }));
  EXPECT_EQ(vmnet_.written(vmnet_.interface(2))[0], reply);
  EXPECT_EQ(session(kVmB)->hostArpBroadcast, 0u);
  ::close(bridged);
  ::close(shared);
}

TEST_F(RelayTest, FramesBeforeTheEngineConnectsAreDroppedAndReadInBatchesOf64) {
  ASSERT_EQ(start(kVmA)["ok"], true);
  auto* interface = vmnet_.interface(1);
  auto s = session(kVmA);
  // A read that fills all 64 descriptors says nothing about what is left, so another follows; a
  // shorter one ends the loop. 64 frames take a full read and an empty one, 65 take 64 and 1, and
  // 3 take a single read.
  struct Case {
    size_t frames;
    int reads;
  } cases[] = {{64, 2}, {65, 2}, {3, 1}};
  uint64_t dropped = 0;
  for (const auto& c : cases) {
    int readsBefore = vmnet_.reads(interface);
    vmnet_.deliver(interface, std::vector<Frame>(c.frames, numbered(0, 60)));
    dropped += c.frames;
    ASSERT_TRUE(eventually([&] { return s->toGuestDropped == dropped; })) << c.frames;
    // With 64 frames the dropped count is complete before the last, empty read has happened. The
    // empty block waits for the read loop to finish, so that this read is counted too.
    s->queue.sync([] {});
    EXPECT_EQ(vmnet_.reads(interface) - readsBefore, c.reads) << c.frames;
  }
  // Nothing was kept for later.
  int engine = connectEngine(s->socketPath);
  ASSERT_TRUE(eventually([&] { return s->connected.load(); }));
  EXPECT_TRUE(readFrames(engine, 1, 200).empty());
  EXPECT_EQ(s->toGuest, 0u);
  ::close(engine);
}

TEST_F(RelayTest, ToGuestFramesArriveInOrderAndAStalledEngineIsBoundedThenCatchesUp) {
  int engine = startConnected(kVmA);
  auto s = session(kVmA);
  auto* interface = vmnet_.interface(1);
  vmnet_.deliver(interface, {numbered(0, 60), numbered(1, 1514)});
  auto first = readFrames(engine, 2);
  EXPECT_EQ(first, (std::vector<Frame>{numbered(0, 60), numbered(1, 1514)}));
  ASSERT_TRUE(eventually([&] { return s->toGuest == 2; }));

  // The engine stops reading: the socket fills, one frame waits in `pending`, 1024 in the
  // outbox, and the rest stay in the interface (the daemon reads no frame only to drop it) until
  // its queue is full, as a TAP device's: then the interface drops them, and the session's
  // dropped counter says so.
  constexpr uint32_t kFrames = 4000;
  constexpr size_t kQueue = 500;
  vmnet_.limitQueue(interface, kQueue);
  // Looks at the outbox on the session's queue, where it is filled and emptied.
  auto outboxFull = [&] {
    size_t queued = 0;
    s->queue.sync([&] { queued = s->outbox.size(); });
    return queued == kOutboxLimit;
  };
  for (uint32_t n = 2; n < 2 + kFrames; n += 50) {
    std::vector<Frame> frames;
    for (uint32_t k = n; k < n + 50; ++k) frames.push_back(numbered(k, 1514));
    vmnet_.deliver(interface, frames);
    // Each batch of 50 must be taken before the next is delivered, or the 500 places could
    // overflow while the outbox still has room. So the interface drops only once the outbox is
    // full, and the frames that survive are an unbroken run from number 2, which the comparison
    // further down relies on.
    ASSERT_TRUE(eventually([&] { return vmnet_.waiting(interface) == 0 || outboxFull(); }));
  }
  ASSERT_TRUE(eventually(outboxFull));
  s->queue.sync([&] {
    ASSERT_TRUE(s->pending);
    EXPECT_GT(s->pending->size(), 0u);
    // 1518 is one frame of 1514 bytes with its prefix; less is left when the socket took part of
    // it.
    EXPECT_LE(s->pending->size(), 1518u);
    EXPECT_TRUE(s->writeArmed);
  });
  size_t left = vmnet_.waiting(interface);
  EXPECT_EQ(left, kQueue);
  uint64_t lost = vmnet_.droppedFrames(interface, platform::CountAge::kNow);
  EXPECT_GT(lost, 0u);
  // The frame in pending already counts in toGuest, so it is not added again. With 150 in toGuest,
  // for example, 1024 in the outbox and 500 in the interface, 2328 of the 4002 would be lost.
  EXPECT_EQ(s->toGuest + kOutboxLimit + left + lost, 2 + kFrames);
  EXPECT_EQ(s->toGuestDropped, 0u);  // the daemon itself dropped none
  Json described;
  service_.sync([&] { described = sessionDescription(*s); });
  EXPECT_EQ(described["toGuestDropped"], lost);

  // Reading again: the backlog goes out, then the frames that waited in the interface, every
  // one whole and in order; then the source is suspended. What reached the engine and what was
  // dropped make up what the network delivered.
  const uint64_t kept = kFrames - lost;
  auto rest = readFrames(engine, kept);
  ASSERT_EQ(rest.size(), kept);
  for (size_t i = 0; i < rest.size(); ++i) {
    ASSERT_EQ(rest[i], numbered(static_cast<uint32_t>(2 + i), 1514)) << i;
  }
  ASSERT_TRUE(eventually([&] { return s->toGuest == 2 + kept; }));
  EXPECT_EQ(vmnet_.waiting(interface), 0u);
  expectNoBacklog(*s);
  service_.sync([&] { described = sessionDescription(*s); });
  EXPECT_EQ(described["toGuest"].get<uint64_t>() + described["toGuestDropped"].get<uint64_t>(),
            2 + kFrames);
  ::close(engine);
}

TEST_F(RelayTest, AnInterfaceThatAlwaysHasAFullBatchNextToASlowEngineKeepsDelivering) {
  int engine = startConnected(kVmA);
  auto s = session(kVmA);
  auto* interface = vmnet_.interface(1);
  uint32_t next = 0;  // the number of the next frame the engine should see
  std::string buffer;
  // Does one read and checks each whole frame in it against the next expected number; false means
  // that nothing came in time or the stream ended. The bytes of a frame cut by the read stay in
  // the buffer for the next call.
  auto take = [&](int quietMs) {
    pollfd p{engine, POLLIN, 0};
    if (::poll(&p, 1, quietMs) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(engine, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t at = 0;
    while (buffer.size() - at >= 4) {
      uint32_t length = decodeLength(reinterpret_cast<const uint8_t*>(buffer.data() + at));
      if (buffer.size() - at < 4 + length) break;
      Frame frame(buffer.begin() + static_cast<std::ptrdiff_t>(at + 4),
                  buffer.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
      EXPECT_EQ(frame, numbered(next, 1514));
      ++next;
      at += 4 + length;
    }
    buffer.erase(0, at);
    return true;
  };

  // The engine takes 64 KiB every 2 ms, far less than the interface offers.
  vmnet_.flood(interface, 1514);
  auto begin = std::chrono::steady_clock::now();
  uint32_t atHalfTime = 0;
  while (std::chrono::steady_clock::now() - begin < 1s) {
    take(100);
    // Set once, at the first look after half the time, so the two halves can be compared.
    if (atHalfTime == 0 && std::chrono::steady_clock::now() - begin >= 500ms) atHalfTime = next;
    std::this_thread::sleep_for(2ms);
  }
  uint32_t duringFlood = next;
  uint32_t taken = vmnet_.flood(interface, 0);
  // Frames kept coming all along, beyond what the socket and the outbox hold.
  EXPECT_GT(atHalfTime, 0u);
  // A full read of 64 KiB holds about 43 frames of 1518 bytes, so 500 frames need only about 12
  // such reads in the second half. A relay that stalled after its first backlog would not get
  // there.
  EXPECT_GT(duringFlood, atHalfTime + 500);
  // The backlog drains: every frame the daemon read reaches the engine, none dropped.
  while (take(500)) {
  }
  EXPECT_EQ(next, taken);
  EXPECT_EQ(s->toGuestDropped, 0u);
  EXPECT_EQ(s->toGuest, taken);
  expectNoBacklog(*s);
  ::close(engine);
}

TEST_F(RelayTest, AWriteThatWouldBlockAtOnceKeepsTheWholeFrameCounted) {
  int engine = startConnected(kVmA);
  auto s = session(kVmA);
  // Fill the socket from the daemon's side first.
  s->queue.sync([&] {
    // Sent past the relay's own functions, so no counter moves. This block holds the session's
    // queue, so nothing drains or writes in between, and the relay's next write finds the socket
    // full.
    Frame filler(65536, 0);
    while (::send(s->clientFd, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
    Frame frame = numbered(7, 100);
    toGuestEnqueue(sessions(), s, frame.data(), frame.size());
    ASSERT_TRUE(s->pending);
    EXPECT_EQ(*s->pending, framedCopy(frame.data(), frame.size()));
    // A frame counts as sent to the guest once it is in pending, even with none of its bytes
    // written; counting it again when it drains would be wrong.
    EXPECT_EQ(s->toGuest, 1u);
    EXPECT_TRUE(s->writeArmed);
  });
  ::close(engine);
}

TEST_F(RelayTest, ABatchThatWouldBlockAtOnceKeepsItsFirstFrameInPendingAndTheRestInTheOutbox) {
  int engine = startConnected(kVmA);
  auto s = session(kVmA);
  std::vector<Frame> frames = {numbered(1, 60), numbered(2, 1514), numbered(3, 100)};
  s->queue.sync([&] {
    Frame filler(65536, 0);
    while (::send(s->clientFd, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
    platform::PacketDescriptor packets[3];
    for (size_t i = 0; i < 3; ++i) {
      packets[i].buffer = frames[i].data();
      packets[i].size = packets[i].bufferLength = frames[i].size();
    }
    toGuestSend(sessions(), s, packets, 3);
    ASSERT_TRUE(s->pending);
    EXPECT_EQ(*s->pending, framedCopy(frames[0].data(), frames[0].size()));
    ASSERT_EQ(s->outbox.size(), 2u);
    EXPECT_EQ(s->outbox[0], framedCopy(frames[1].data(), frames[1].size()));
    EXPECT_EQ(s->outbox[1], framedCopy(frames[2].data(), frames[2].size()));
    // Only the frame in pending is counted; the two in the outbox count when their turn comes,
    // which brings the total to 3 below.
    EXPECT_EQ(s->toGuest, 1u);
    EXPECT_TRUE(s->writeArmed);
  });
  // Once the engine reads, the three follow the filler, whole and in order.
  std::string all;
  char chunk[65536];
  // Three prefixes and the frames make 12 + 60 + 1514 + 100 = 1686 bytes. How much filler the
  // socket took is not known, so the frames are looked for at the end of what was read.
  size_t want = 3 * 4 + 60 + 1514 + 100;
  while (true) {
    pollfd p{engine, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::read(engine, chunk, sizeof chunk);
    if (n <= 0) break;
    all.append(chunk, static_cast<size_t>(n));
    if (all.size() >= want && s->toGuest == 3) {
      std::string tail = all.substr(all.size() - want);
      if (tail == engineBytes(frames[0]) + engineBytes(frames[1]) + engineBytes(frames[2])) break;
    }
  }
  ASSERT_GE(all.size(), want);
  EXPECT_EQ(all.substr(all.size() - want),
            engineBytes(frames[0]) + engineBytes(frames[1]) + engineBytes(frames[2]));
  EXPECT_EQ(s->toGuest, 3u);
  ::close(engine);
}

TEST_F(RelayTest, AHardWriteErrorDisarmsTheSourceInsteadOfSpinning) {
  int engine = startConnected(kVmA);
  auto s = session(kVmA);
  auto* interface = vmnet_.interface(1);
  // About 3 MB with the prefixes, meant to be more than the socket takes while the engine reads
  // nothing, so that the write source gets armed.
  vmnet_.deliver(interface, std::vector<Frame>(2000, numbered(1, 1514)));
  ASSERT_TRUE(eventually([&] {
    bool armed = false;
    s->queue.sync([&] { armed = s->writeArmed; });
    return armed;
  }));
  // Hold the service queue so that no teardown can run, then let the engine go.
  os::Semaphore release;
  // The block waits on a local semaphore by reference, so the test must reach the signal: between
  // here and there it uses no ASSERT, which would return early and leave the block with a
  // semaphore that is gone.
  service_.async([&] { release.wait(); });
  uint64_t before = sessions().deferredTeardowns();
  ::close(engine);
  std::this_thread::sleep_for(300ms);
  uint64_t asked = sessions().deferredTeardowns() - before;
  // Starts as true, so the check below passes only if the block on the session's queue has really
  // read the flag as false.
  bool armed = true;
  s->queue.sync([&] { armed = s->writeArmed; });
  release.signal();
  // The relay's "engine disconnected" and the one failed write; a resumed source would have
  // asked again and again.
  EXPECT_LE(asked, 3u);
  EXPECT_GE(asked, 2u);
  EXPECT_FALSE(armed);
  EXPECT_TRUE(waitForLog("session ended ("));
  service_.sync([] {});
  // Several teardowns were asked for, but the first to run ends the session and the others find
  // nothing to do. The empty block before this lets them all run, so a second line would be in the
  // log by now.
  EXPECT_EQ(countOf(log(), "session ended"), 1u);
}

TEST_F(RelayTest, AfterTheTeardownQueuedEventsDoNothingAndFramesAreDropped) {
  int engine = startConnected(kVmA);
  auto s = session(kVmA);
  auto* interface = vmnet_.interface(1);
  stop(kVmA);
  int reads = vmnet_.reads(interface);
  // Calls the handlers directly, as events still queued at the teardown would. The read loop must
  // not touch the interface, which may not be used after its stop, and the frame goes to the
  // dropped count instead of a closed socket.
  s->queue.sync([&] {
    vmnetReadLoop(sessions(), s);
    Frame f = numbered(1, 60);
    toGuestEnqueue(sessions(), s, f.data(), f.size());
  });
  EXPECT_EQ(vmnet_.reads(interface), reads);
  EXPECT_EQ(s->toGuestDropped, 1u);
  ::close(engine);
}

}  // namespace
}  // namespace tavik::vmnet
