/*
 * Lets eight occurrences through, then counts the rest until report() logs their number.
 */
#include "core/limited_log.h"

#include "core/log.h"

namespace tavik {

bool LimitedLogLine::admit(Clock::time_point now) {
  if (seen_++ < kFirstLines) return true;
  // Only the first omission sets the deadline; later ones cannot postpone it.
  if (leftOut_++ == 0) due_ = now + period_;
  return false;
}

std::optional<LimitedLogLine::Clock::time_point> LimitedLogLine::report(Clock::time_point now) {
  if (leftOut_ == 0) return std::nullopt;
  if (now < due_) return due_;
  logLine("%@ %@", leftOut_, leftOutText_);
  leftOut_ = 0;
  return std::nullopt;
}

}  // namespace tavik
