#include "core/reply_writer.h"

#include <array>
#include <charconv>
#include <cmath>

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

}  // namespace

void ReplyWriter::key(std::string_view name) {
  escaped(name);
  out_ += ':';
  afterValue_ = false;
}

void ReplyWriter::value(std::string_view text) {
  escaped(text);
}

void ReplyWriter::value(const std::optional<std::string>& text) {
  if (text) {
    value(*text);
  } else {
    null();
  }
}

void ReplyWriter::value(bool b) {
  raw(b ? "true" : "false");
}

void ReplyWriter::null() {
  raw("null");
}

void ReplyWriter::value(uint64_t n) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  raw({buf, static_cast<size_t>(end - buf)});
}

void ReplyWriter::value(int n) {
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  raw({buf, static_cast<size_t>(end - buf)});
}

void ReplyWriter::value(double d) {
  if (!std::isfinite(d)) return null();
  // The library's own shortest form, so that the text stays what compactText() writes.
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
  raw({buf, static_cast<size_t>(end - buf)});
}

// A string in quotes, with the library's escapes: \" \\ \b \f \n \r \t, other control characters
// as \u00xx, everything else (DEL and UTF-8 included) as it is. Text that is not UTF-8 is left
// to the library, which replaces what it cannot read.
void ReplyWriter::escaped(std::string_view text) {
  separate();
  afterValue_ = true;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end && isPlain(*p)) ++p;
  out_ += '"';
  if (p == end) {  // the usual case: nothing to escape
    out_ += text;
    out_ += '"';
    return;
  }
  if (!isUtf8(text)) {
    out_.pop_back();
    out_ += compactText(Json(text));
    return;
  }
  const char* run = text.data();  // start of the bytes not yet copied
  for (; p != end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (isPlain(*p) || c >= 0x80) continue;
    out_.append(run, static_cast<size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(u, sizeof u);
      }
    }
  }
  out_.append(run, static_cast<size_t>(end - run));
  out_ += '"';
}

std::string Reply::text() && {
  if (auto* text = std::get_if<std::string>(&form_)) return std::move(*text);
  return compactText(std::get<Json>(form_));
}

}  // namespace tavik
