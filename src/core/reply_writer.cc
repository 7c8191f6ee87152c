#include "core/reply_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tavik {
namespace {

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool isUtf8(std::string_view s) {
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && static_cast<unsigned char>(s[i]) >= lo &&
           static_cast<unsigned char>(s[i]) <= hi;
  };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i += 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Bytes that a string can hold as they are, in one table so that the scan is one load and one
// test per byte: everything from the blank up, except the quote, the backslash and the bytes of
// multi-byte UTF-8 forms, which need a look first.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

bool isPlain(char c) {
  return kPlain[static_cast<unsigned char>(c)];
}

// Whether any of eight bytes is not plain: below the blank, a quote, a backslash or not ASCII.
// (v - 0x01 in each byte) & ~v has a byte's high bit set where that byte is 0, and borrows can
// only make more of them above a byte that is, so the answer to "any" is exact.
bool anyNotPlain(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  auto anyZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  uint64_t below = (v - kOnes * 0x20) & ~v & kHigh;
  return (below | anyZero(v ^ (kOnes * '"')) | anyZero(v ^ (kOnes * '\\')) | (v & kHigh)) != 0;
}

// The first byte of the text that is not plain, or its end.
const char* firstNotPlain(const char* p, const char* end) {
  for (uint64_t word; end - p >= 8; p += 8) {
    std::memcpy(&word, p, 8);
    if (anyNotPlain(word)) break;
  }
  while (p != end && isPlain(*p)) ++p;
  return p;
}

}  // namespace

void ReplyWriter::grow(size_t n) {
  out_.resize(std::max(out_.size() * 2, pos_ + n));
}

void ReplyWriter::value(std::string_view text) {
  if (firstNotPlain(text.data(), text.data() + text.size()) != text.data() + text.size()) {
    return escapedSlowly(text);
  }
  // The usual case: nothing to escape.
  scalar(text.size() + 2, [&](char* at) {
    *at++ = '"';
    std::memcpy(at, text.data(), text.size());
    at += text.size();
    *at++ = '"';
    return at;
  });
}

void ReplyWriter::value(const std::optional<std::string>& text) {
  if (text) {
    value(*text);
  } else {
    null();
  }
}

void ReplyWriter::null() {
  raw("null");
}

void ReplyWriter::value(int n) {
  scalar(11, [n](char* at) { return std::to_chars(at, at + 11, n).ptr; });
}

void ReplyWriter::value(double d) {
  if (!std::isfinite(d)) return null();
  // The library's own shortest form, so that the text stays what compactText() writes. Its
  // longest is 24 bytes ("-1.2345678901234567e-308").
  scalar(32, [d](char* at) { return nlohmann::detail::to_chars(at, at + 32, d); });
}

// A text with something to escape, with the library's escapes: \" \\ \b \f \n \r \t, other
// control characters as \u00xx, everything else (DEL and UTF-8 included) as it is. Text that is
// not UTF-8 is left to the library, which replaces what it cannot read.
void ReplyWriter::escapedSlowly(std::string_view text) {
  if (!isUtf8(text)) return raw(compactText(Json(text)));
  std::string escaped = "\"";
  escaped.reserve(text.size() + 16);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (isPlain(ch) || c >= 0x80) {
      escaped += ch;
      continue;
    }
    switch (c) {
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '\b':
        escaped += "\\b";
        break;
      case '\f':
        escaped += "\\f";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        escaped.append(u, sizeof u);
      }
    }
  }
  escaped += '"';
  raw(escaped);
}

std::string Reply::text() && {
  if (auto* text = std::get_if<std::string>(&form_)) return std::move(*text);
  return compactText(std::get<Json>(form_));
}

}  // namespace tavik
