/*
 * Checks how a format and its values become a message, and how a message becomes one whole line on
 * standard error. The formatting tests compare returned text; the line tests send standard error
 * elsewhere and examine what arrived there. Escaping is tried both on returned text and on a
 * written line, because a raw line feed in a value would pass for the start of another log entry.
 */
#include "core/log.h"

#include "support/stderr_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

namespace tavik {
namespace {

// Length letters are dropped and the value's own type decides, so %lu, %llu and %zu treat a
// uint64_t alike. Flags and width do count: 255 under %04X becomes 00FF. With no value left the
// directive vanishes and the blanks around it stay, hence two in a row.
TEST(FormatMessage, FillsEachDirectiveFromItsValue) {
  struct Case {
    std::string format;
    std::vector<LogArg> args;
    std::string expected;
  } cases[] = {
      {"%@: captured", {std::string_view("123:456:")}, "123:456:: captured"},
      {"vmnet %@: bad frame length %u from the engine",
       {std::string_view("VM"), uint64_t{70000}},
       "vmnet VM: bad frame length 70000 from the engine"},
      {"%@ and %@", {int64_t{-5}, 2.5}, "-5 and 2.5"},
      {"%@", {uint64_t{18446744073709551615ull}}, "18446744073709551615"},
      {"status %d (%s)", {int64_t{-67050}, std::string_view("x")}, "status -67050 (x)"},
      {"%02x:%04X", {uint64_t{10}, uint64_t{255}}, "0a:00FF"},
      {"%.1f%%", {12.34}, "12.3%"},
      {"%lu %llu %zu", {uint64_t{1}, uint64_t{2}, uint64_t{3}}, "1 2 3"},
      {"missing %@ value", {}, "missing  value"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatMessage(c.format, c.args), c.expected) << c.format;
}

TEST(FormatMessage, TextValuesCanNeitherBreakNorForgeALine) {
  using namespace std::string_view_literals;
  struct Case {
    // A view with its own length, so the case with a NUL inside reaches the formatter whole.
    std::string_view value;
    std::string expected;
  } cases[] = {
      {"A1\nB2", "A1\\nB2"},
      {"x\r\n09:41:07.250 tavik-usb-helper: forged",
       "x\\r\\n09:41:07.250 tavik-usb-helper: forged"},
      {"a\tb\vc\fd", "a\\tb\\x0bc\\x0cd"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"a\0b"sv, "a\\x00b"},
      // C1 controls and the Unicode line and paragraph separators, as code points.
      {"\xc2\x85\xc2\x9b\xe2\x80\xa8\xe2\x80\xa9", "\\u0085\\u009b\\u2028\\u2029"},
      // Bytes that are not UTF-8: a lone continuation byte (NEL in Latin-1), a cut sequence, an
      // overlong form, a surrogate, a byte that never occurs.
      {"\x85", "\\x85"},
      {"\xe2\x80", "\\xe2\\x80"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xff", "\\xff"},
      // Printable text stays as it is: UTF-8 of every length, a backslash, a NBSP.
      {"Kamera M\xc3\xbcller \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7",
       "Kamera M\xc3\xbcller \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7"},
      {"C:\\dir\\n \xc2\xa0~", "C:\\dir\\n \xc2\xa0~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatMessage("serial %@.", {c.value}), "serial " + c.expected + ".") << c.value;
    // %d given a text takes the numeric path, which must fall back to the same escaping.
    EXPECT_EQ(formatMessage("%s|%d", {c.value, c.value}), c.expected + "|" + c.expected);
  }
}

TEST(LogLine, AForgedValueStaysOnItsOwnLine) {
  testing::StderrCapture err;
  logLine("%@ captured; %@", "1452:4776:A1\n09:41:07.250 tavik-usb-helper: 1:2:", "in effect");
  std::string text = err.text();
  ASSERT_FALSE(text.empty());
  // The first line feed is also the last byte, so the value added none.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  EXPECT_TRUE(text.ends_with(
      " tavik-usb-helper: 1452:4776:A1\\n09:41:07.250 tavik-usb-helper: 1:2: captured; in "
      "effect\n"))
      << text;
}

TEST(LogLine, IsTimeStampedAndPrefixedAndWholeEvenFromManyThreads) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  int savedStderr = dup(STDERR_FILENO);
  dup2(pipeFds[1], STDERR_FILENO);
  // Descriptor 2 is now the one write end left, so putting the old standard error back later
  // closes it.
  close(pipeFds[1]);

  constexpr int kThreads = 8, kLines = 50;
  // Makes a line about 350 bytes long, under the 512 that POSIX guarantees a pipe takes in one
  // piece.
  std::string filler(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kLines; ++i) logLine("thread %@ line %@ %@", t, i, filler);
    });
  }
  // Drain while writing so the pipe never fills.
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  for (auto& th : threads) th.join();
  // After the writers are done and before the reader is joined: this closes the last write end,
  // without which read never returns 0 and the join hangs.
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  reader.join();
  close(pipeFds[0]);

  std::regex line(R"(\d\d:\d\d:\d\d\.\d\d\d tavik-usb-helper: thread \d line \d+ x{300})");
  size_t count = 0, start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string text = out.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

TEST(LogTimestamp, IsTheLocalTimeOfDayWithMilliseconds) {
  EXPECT_TRUE(
      std::regex_match(logTimestamp(), std::regex(R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{3})")));
}

}  // namespace
}  // namespace tavik
