#include "core/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace tavik {
namespace {

std::string numberText(const LogArg& arg) {
  char buf[64];
  if (auto* i = std::get_if<int64_t>(&arg)) return std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&arg)) return std::to_string(*u);
  if (auto* d = std::get_if<double>(&arg)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
    return ec == std::errc() ? std::string(buf, end) : std::string();
  }
  return std::string(std::get<std::string_view>(arg));
}

// Formats one numeric conversion with the C library, from the directive as it was written.
std::string printfNumber(const std::string& directive, char conversion, const LogArg& arg) {
  char buf[128];
  int n = 0;
  bool floating = conversion == 'f' || conversion == 'F' || conversion == 'e' ||
                  conversion == 'E' || conversion == 'g' || conversion == 'G';
  std::string fmt = directive;
  if (floating) {
    double v = std::holds_alternative<double>(arg)    ? std::get<double>(arg)
               : std::holds_alternative<int64_t>(arg) ? static_cast<double>(std::get<int64_t>(arg))
               : std::holds_alternative<uint64_t>(arg)
                   ? static_cast<double>(std::get<uint64_t>(arg))
                   : 0.0;
    fmt += conversion;
    n = std::snprintf(buf, sizeof buf, fmt.c_str(), v);
  } else if (conversion == 'c') {
    int v = std::holds_alternative<int64_t>(arg)    ? static_cast<int>(std::get<int64_t>(arg))
            : std::holds_alternative<uint64_t>(arg) ? static_cast<int>(std::get<uint64_t>(arg))
                                                    : 0;
    fmt += 'c';
    n = std::snprintf(buf, sizeof buf, fmt.c_str(), v);
  } else {
    fmt += "ll";
    fmt += conversion;
    bool isSigned = conversion == 'd' || conversion == 'i';
    if (std::holds_alternative<std::string_view>(arg))
      return std::string(std::get<std::string_view>(arg));
    if (isSigned) {
      long long v = std::holds_alternative<int64_t>(arg) ? std::get<int64_t>(arg)
                    : std::holds_alternative<uint64_t>(arg)
                        ? static_cast<long long>(std::get<uint64_t>(arg))
                        : static_cast<long long>(std::get<double>(arg));
      n = std::snprintf(buf, sizeof buf, fmt.c_str(), v);
    } else {
      unsigned long long v = std::holds_alternative<uint64_t>(arg) ? std::get<uint64_t>(arg)
                             : std::holds_alternative<int64_t>(arg)
                                 ? static_cast<unsigned long long>(std::get<int64_t>(arg))
                                 : static_cast<unsigned long long>(std::get<double>(arg));
      n = std::snprintf(buf, sizeof buf, fmt.c_str(), v);
    }
  }
  return n > 0 ? std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)) : "";
}

void writeWhole(std::string_view text) {
  // One write per line; a short write to a pipe or terminal of this size is not expected, but
  // what is left is still written rather than lost.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string formatMessage(std::string_view format, const std::vector<LogArg>& args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // %[flags][width][.precision][length]conversion
    std::string directive = "%";
    size_t j = i + 1;
    while (j < format.size() && std::string_view("-+ #0").find(format[j]) != std::string_view::npos)
      directive += format[j++];
    while (j < format.size() &&
           (std::isdigit(static_cast<unsigned char>(format[j])) || format[j] == '.'))
      directive += format[j++];
    while (j < format.size() &&
           std::string_view("hlqLjzt").find(format[j]) != std::string_view::npos)
      ++j;  // lengths are implied by the value
    if (j >= format.size()) break;
    char conversion = format[j];
    i = j;
    if (next >= args.size()) continue;
    const LogArg& arg = args[next++];
    if (conversion == '@' || conversion == 's') {
      out += numberText(arg);
    } else {
      out += printfNumber(directive, conversion, arg);
    }
  }
  return out;
}

std::string logTimestamp() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_usec / 1000));
  return buf;
}

void logMessage(std::string_view message) {
  std::string line = logTimestamp();
  line += " tavik-usb-helper: ";
  line += message;
  line += '\n';
  writeWhole(line);
}

void logPlain(std::string_view text) {
  writeWhole(text);
}

}  // namespace tavik
