/*
 * Parses JSON text into values of bounded depth and turns values back into text. parseJson feeds
 * the library's parse events through a builder that counts open arrays and objects, so the
 * recursion in compactText and valueText stays shallow for the values it returns. Bad text gives
 * an empty optional, not an exception.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>

namespace tavik {

namespace {

// The library's own value builder, stopped at the first array or object that would nest deeper
// than the limit. The parser itself keeps its nesting on the heap; what comes after it (copies,
// text forms, comparisons) recurses, and so needs the bound.
class BoundedValueBuilder {
 public:
  explicit BoundedValueBuilder(Json& root) : builder_(root, /*allow_exceptions=*/false) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return builder_.number_float(value, text);
  }
  bool string(Json::string_t& value) { return builder_.string(value); }
  bool binary(Json::binary_t& value) { return builder_.binary(value); }
  bool key(Json::string_t& value) { return builder_.key(value); }
  bool start_object(size_t size) { return enter() && builder_.start_object(size); }
  bool end_object() { return leave() && builder_.end_object(); }
  bool start_array(size_t size) { return enter() && builder_.start_array(size); }
  bool end_array() { return leave() && builder_.end_array(); }
  template <typename Error>
  bool parse_error(size_t position, const std::string& token, const Error& error) {
    return builder_.parse_error(position, token, error);
  }

 private:
  // The count includes the container being opened: the outermost makes it 1, the one at
  // kMaxJsonDepth still passes, and the next returns false, which ends the parse before the
  // builder adds it.
  bool enter() { return ++depth_ <= kMaxJsonDepth; }
  bool leave() {
    --depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> builder_;
  size_t depth_ = 0;
};

}  // namespace

std::optional<Json> parseJson(std::string_view text) {
  Json value;
  BoundedValueBuilder builder(value);
  // Text left after the first value also fails; a partly built value is dropped.
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return value;
}

std::string compactText(const Json& value) {
  // Invalid UTF-8 becomes the replacement character; the default handler would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string valueText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // is_number_integer() is true for unsigned values too, so this test comes first:
  // 18446744073709551615 read as int64_t would print as -1.
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Whole floats print as integers, 3.0 as 3. The bound stays under 2^63, about 9.22e18, from
    // where the cast is undefined; 2.5 and 1e19 go on to to_chars, giving 2.5 and 1e+19.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      return std::to_string(static_cast<int64_t>(d));
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return ec == std::errc() ? std::string(buf, end) : std::string();
  }
  return compactText(value);
}

Json errorReply(std::string_view error) {
  return Json{{"ok", false}, {"error", error}};
}

}  // namespace tavik
