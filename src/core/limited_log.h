#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavik {

// A log line that any local user can cause once per connection (a reply the client left before it
// could be written): the first few are written, the rest only counted, and the count of those
// left out is logged once a period has passed since the first of them. A flood of connections
// then costs the log a line a minute, not a line a connection. Whoever owns one must call report()
// by the time it names, whichever thread admitted the occurrences.
//
// Not thread-safe: its owner serialises the calls (ReplySender, under its lock).
class LimitedLogLine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t kFirstLines = 8;
  static constexpr Clock::duration kReportPeriod = std::chrono::minutes(1);

  // The count line is "<count> <leftOutText>", a time-stamped log line.
  explicit LimitedLogLine(std::string leftOutText, Clock::duration period = kReportPeriod)
      : leftOutText_(std::move(leftOutText)), period_(period) {}

  // Whether this occurrence is to be written; one that is not is counted.
  bool admit(Clock::time_point now);
  // Logs the count once it is due; when the next count is due, nothing when none is pending.
  std::optional<Clock::time_point> report(Clock::time_point now);

 private:
  std::string leftOutText_;
  Clock::duration period_;
  uint64_t seen_ = 0;
  uint64_t leftOut_ = 0;
  Clock::time_point due_{};
};

}  // namespace tavik
