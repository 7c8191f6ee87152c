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

// The length of the well-formed UTF-8 sequence that text begins with, and its code point; 0 when
// it begins with a byte that starts none.
size_t utf8Sequence(std::string_view text, char32_t* codePoint) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  size_t length = 0;
  char32_t value = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    unsigned char b = byte(i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
    value = value << 6 | (b & 0x3F);
  }
  *codePoint = value;
  return length;
}

// A text value as it may stand in a log line. Whatever could end the line or start another one,
// or drive the terminal that shows it, is written as an escape: the control characters (C0, DEL
// and C1), the Unicode line and paragraph separators, and bytes that are not UTF-8 (a lone 0x85
// is a line break in Latin-1). Everything else, UTF-8 included, stays as it is.
std::string lineSafe(std::string_view text) {
  auto printable = [](char c) { return c >= 0x20 && c < 0x7F; };
  if (std::all_of(text.begin(), text.end(), printable)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  char escape[8];
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (printable(text[i])) {
      out += text[i++];
      continue;
    }
    if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
      ++i;
      continue;
    }
    char32_t point = 0;
    size_t length = c < 0x80 ? 0 : utf8Sequence(text.substr(i), &point);
    if (length == 0) {  // another control character, or a byte that starts no UTF-8 character
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
      ++i;
    } else if (point <= 0x9F || point == 0x2028 || point == 0x2029) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(point));
      out += escape;
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string argText(const LogArg& arg) {
  char buf[64];
  if (auto* i = std::get_if<int64_t>(&arg)) return std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&arg)) return std::to_string(*u);
  if (auto* d = std::get_if<double>(&arg)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
    return ec == std::errc() ? std::string(buf, end) : std::string();
  }
  return lineSafe(std::get<std::string_view>(arg));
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
      return lineSafe(std::get<std::string_view>(arg));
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
      out += argText(arg);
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
