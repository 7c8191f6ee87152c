#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tavik {

// One value for a log format: a text or a number.
using LogArg = std::variant<std::string_view, int64_t, uint64_t, double>;

template <typename T>
LogArg toLogArg(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return static_cast<int64_t>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<int64_t>(value);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<uint64_t>(value);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<int64_t>(value);
  } else {
    return std::string_view(value);
  }
}

// Builds a message from a printf-style format. "%@" inserts the text of a string or number
// value; the usual conversions (%s %d %u %x %f ...) work on the matching values. A conversion
// without a value inserts nothing. A text value can never break or forge a line: control
// characters, the Unicode line separators and bytes that are not UTF-8 are inserted as escapes
// ("\n", "\x1b", "\u0085"); other text, UTF-8 included, is inserted as it is.
std::string formatMessage(std::string_view format, const std::vector<LogArg>& args);

// The time of day in local time, "HH:mm:ss.SSS".
std::string logTimestamp();

// Writes one log line, "HH:mm:ss.SSS tavik-usb-helper: message", to standard error with a single
// write, so lines from many threads never interleave.
void logMessage(std::string_view message);

// Writes text to standard error as it is (the few lines without a time stamp), in one write.
void logPlain(std::string_view text);

template <typename... Args>
void logLine(std::string_view format, const Args&... args) {
  logMessage(formatMessage(format, {toLogArg(args)...}));
}

}  // namespace tavik
