#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "os/unique_fd.h"

namespace tavik {

// Writes compact JSON text straight into one buffer, byte for byte as compactText() writes the
// same value: strings escaped as the JSON library escapes them, numbers in its forms. Members
// come out in the order they are written; to match an object of the library, write them sorted
// by name, as it keeps them. Commas are the writer's business: callers only open, fill and close.
class ReplyWriter {
 public:
  // A member name: fixed text that needs no escaping, which the compiler checks.
  class Name {
   public:
    template <size_t N>
    consteval Name(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT(google-explicit-*)
      for (char c : text_) {
        if (c < 0x20 || c == '"' || c == '\\') throw "a member name must not need escaping";
      }
    }
    std::string_view text() const { return text_; }

   private:
    std::string_view text_;
  };

  // Where the text begins: at the start of a container, or after a value in one, so that what
  // is written first is a further member or element.
  enum class Start { kFirst, kAfterValue };

  // Room for expected bytes is made at once; more is made as needed.
  explicit ReplyWriter(size_t expected = 256, Start start = Start::kFirst)
      : afterValue_(start == Start::kAfterValue) {
    out_.resize(expected);
  }

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(Name name) {  // inline: the name's length is known where it is written
    std::string_view text = name.text();
    char* at = room(text.size() + 4);
    if (afterValue_) *at++ = ',';
    *at++ = '"';
    std::memcpy(at, text.data(), text.size());
    at += text.size();
    *at++ = '"';
    *at++ = ':';
    done(at);
    afterValue_ = false;
  }

  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(const std::string& text) { value(std::string_view(text)); }
  void value(const std::optional<std::string>& text);  // null when none
  // Inline, these two and the duration: a status report writes several for every session.
  void value(bool b) { raw(b ? std::string_view("true") : std::string_view("false")); }
  void value(uint64_t n) {
    scalar(20, [n](char* at) { return std::to_chars(at, at + 20, n).ptr; });
  }
  void value(int n);
  void value(double d);  // null when not finite, as the library writes it
  // A duration as seconds, always with a fractional part ("2.0", "-1.25", "3723.000001234"):
  // a text that a JSON reader turns into the duration's count in seconds as a double. Exact to
  // the nanosecond up to 104 days, the double's shortest text beyond.
  void value(std::chrono::nanoseconds d) {
    auto count = d.count();
    // The magnitude as unsigned, so that the most negative count has one too.
    uint64_t magnitude =
        count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
    // Past 2^53 ns (104 days) the count itself is rounded on its way to a double, so that the
    // exact decimal could read back one step away from it: those ages are written as doubles.
    if (magnitude > uint64_t{1} << 53) return value(std::chrono::duration<double>(d).count());
    uint64_t whole = magnitude / 1'000'000'000, fraction = magnitude % 1'000'000'000;
    // "-", 16 digits, the point and 9 digits.
    scalar(27, [&](char* at) {
      if (count < 0) *at++ = '-';
      at = std::to_chars(at, at + 16, whole).ptr;
      *at++ = '.';
      if (fraction == 0) {
        *at++ = '0';
        return at;
      }
      char digits[10];  // "1" and the nine digits of the fraction, leading zeros included
      std::to_chars(digits, digits + 10, fraction + 1'000'000'000);
      std::memcpy(at, digits + 1, 9);
      at += 9;
      while (at[-1] == '0') --at;  // the point's digits end in one that is not 0
      return at;
    });
  }
  void null();

  // Text that another writer wrote for this place, as it is: whole members or elements, or
  // members and then a name whose value comes next.
  void verbatim(std::string_view json) {
    if (json.empty()) return;
    std::memcpy(room(json.size()), json.data(), json.size());
    pos_ += json.size();
    afterValue_ = json.back() != ':';  // a name ends in its colon, every value in something else
  }

  template <typename T>
  void member(Name name, const T& v) {
    key(name);
    value(v);
  }

  // Bytes written so far.
  size_t size() const { return pos_; }

  // The text written so far; the writer is done with.
  std::string text() && {
    out_.resize(pos_);
    return std::move(out_);
  }

 private:
  // At least n bytes of room at the write position, and where that is.
  char* room(size_t n) {
    if (out_.size() - pos_ < n) grow(n);
    return out_.data() + pos_;
  }
  void grow(size_t n);
  void done(char* end) { pos_ = static_cast<size_t>(end - out_.data()); }

  // One value of at most `most` bytes, made by write(at) which returns its end; after a comma
  // when it follows another value.
  template <typename Write>
  void scalar(size_t most, Write&& write) {
    char* at = room(most + 1);
    if (afterValue_) *at++ = ',';
    done(write(at));
    afterValue_ = true;
  }
  void raw(std::string_view text) {
    scalar(text.size(), [&](char* at) {
      return static_cast<char*>(std::memcpy(at, text.data(), text.size())) + text.size();
    });
  }
  void open(char c) {
    raw(std::string_view(&c, 1));
    afterValue_ = false;
  }
  void close(char c) {
    *room(1) = c;
    ++pos_;
    afterValue_ = true;
  }
  void escapedSlowly(std::string_view text);

  std::string out_;  // written up to pos_; the rest is room
  size_t pos_ = 0;
  bool afterValue_;  // a value was just written, so the next one needs a comma
};

// A reply as the client channel sends it: compact JSON text without its line feed. Made from a
// JSON value, which is serialised only when the text is asked for (on the channel's thread, so
// the service queue is not held up by it), or from text a ReplyWriter already wrote. A reply may
// carry one descriptor, passed to the client with the reply's first bytes; a reply that is never
// sent closes it.
class Reply {
 public:
  Reply() = default;
  Reply(Json value) : form_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  static Reply fromText(std::string text) {
    Reply r;
    r.form_ = std::move(text);
    return r;
  }

  std::string text() &&;

  // The descriptor that goes with the reply; the reply owns it until it is taken.
  void attach(os::UniqueFd descriptor) {
    descriptor_ = std::make_shared<os::UniqueFd>(std::move(descriptor));
  }
  os::UniqueFd takeDescriptor() {
    return descriptor_ ? std::move(*std::exchange(descriptor_, nullptr)) : os::UniqueFd();
  }

 private:
  std::variant<Json, std::string> form_;
  std::shared_ptr<os::UniqueFd> descriptor_;  // shared: a reply stays copyable
};

}  // namespace tavik
