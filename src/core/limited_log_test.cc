#include "core/limited_log.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/stderr_capture.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using Clock = LimitedLogLine::Clock;

TEST(LimitedLogLine, WritesTheFirstFewThenOneCountAPeriodAfterTheFirstLeftOut) {
  testing::StderrCapture err;
  LimitedLogLine line("more things (not logged one by one)", 60s);
  Clock::time_point t0{};
  int written = 0;
  for (int i = 0; i < 20; ++i) written += line.admit(t0 + i * 1s);
  EXPECT_EQ(written, int(LimitedLogLine::kFirstLines));

  // The first one left out came at 8 s: its count is due at 68 s, not before.
  EXPECT_EQ(line.report(t0 + 67s), t0 + 68s);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(line.report(t0 + 68s), std::nullopt);
  std::string log = err.text();
  EXPECT_TRUE(log.ends_with(" tavik-usb-helper: 12 more things (not logged one by one)\n")) << log;

  // Nothing left out since: nothing due, nothing written. The next one is counted anew.
  EXPECT_EQ(line.report(t0 + 500s), std::nullopt);
  EXPECT_FALSE(line.admit(t0 + 600s));
  EXPECT_EQ(line.report(t0 + 600s), t0 + 660s);
  EXPECT_EQ(line.report(t0 + 660s), std::nullopt);
  EXPECT_TRUE(err.text().ends_with(" 1 more things (not logged one by one)\n")) << err.text();
  std::string all = err.text();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << all;
}

}  // namespace
}  // namespace tavik
