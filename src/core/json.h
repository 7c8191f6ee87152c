#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tavik {

using Json = nlohmann::json;

// Parses one JSON value; nothing when the text is not JSON. Never throws.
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
