#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"

namespace tavik {

// Writes compact JSON text straight into a string, byte for byte as compactText() writes the same
// value: strings escaped as the JSON library escapes them, numbers in its forms. Members come out
// in the order they are written; to match an object of the library, write them sorted by name,
// as it keeps them. Commas are the writer's business: callers only open, fill and close.
class ReplyWriter {
 public:
  explicit ReplyWriter(std::string& out) : out_(out) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view name);

  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(const std::string& text) { value(std::string_view(text)); }
  void value(const std::optional<std::string>& text);  // null when none
  void value(bool b);
  void value(uint64_t n);
  void value(int n);
  void value(double d);  // null when not finite, as the library writes it
  void null();

  template <typename T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

 private:
  void separate() {
    if (afterValue_) out_ += ',';
  }
  void open(char c) {
    separate();
    out_ += c;
    afterValue_ = false;
  }
  void close(char c) {
    out_ += c;
    afterValue_ = true;
  }
  void raw(std::string_view text) {
    separate();
    out_ += text;
    afterValue_ = true;
  }
  void escaped(std::string_view text);

  std::string& out_;
  bool afterValue_ = false;  // a value was just written, so the next one needs a comma
};

// A reply as the client channel sends it: compact JSON text without its line feed. Made from a
// JSON value, which is serialised only when the text is asked for (on the channel's thread, so
// the service queue is not held up by it), or from text a ReplyWriter already wrote.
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

 private:
  std::variant<Json, std::string> form_;
};

}  // namespace tavik
