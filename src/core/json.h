#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tavik {

using Json = nlohmann::json;

// How deeply arrays and objects may nest in a parsed value: a top-level object counts as one.
inline constexpr size_t kMaxJsonDepth = 64;

// Parses one JSON value; nothing when the text is not JSON or nests deeper than kMaxJsonDepth.
// Never throws, and never recurses: a value that comes back can be copied, written and walked
// by the usual recursive functions within a small, known stack.
std::optional<Json> parseJson(std::string_view text);

// Compact UTF-8 text without line breaks. Never throws: text that is not valid UTF-8 is
// written with replacement characters.
std::string compactText(const Json& value);

// The text of a JSON value as the daemon writes it into keys and log lines: a string as it is;
// an integral number in decimal without fraction or exponent; another number in its shortest
// form; true, false and null as their JSON words; arrays and objects in compact form.
std::string valueText(const Json& value);

// The fixed failure reply {"ok": false, "error": text}.
Json errorReply(std::string_view error);

}  // namespace tavik
