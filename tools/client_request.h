#pragma once

// The request tavik-client sends, built from the words of its command line.

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tavik::tools {

// A number written in decimal (any JSON number) or as 0x-hexadecimal (unsigned 64-bit).
std::optional<Json> parseNumberText(const std::string& text);

struct BuiltRequest {
  Json request;
  std::string error;  // not empty: a usage error, said in these words
};

// The ops tavik-client knows, in the order its help lists them: the daemon's, and "devices",
// which the client answers itself.
const std::vector<std::string>& knownOps();

// The request the words after the options make: a JSON object given whole, or OP FIELD=VALUE...,
// which makes {"v": 1, "op": OP, FIELD: VALUE...}. An OP that is none of knownOps() (letter case
// counts) is a usage error naming it and the ops, before anything is sent; a JSON object given
// whole goes as it is. The number fields ("vendorId", "productId",
// "location", "pid") take decimal or 0x-hexadecimal numbers, the text fields ("serial", "owner",
// "id", "mode", "mac", "interface") take the value as text, and any other field a 0x-number, a
// JSON value, or else text.
BuiltRequest buildRequest(const std::vector<std::string>& words);

}  // namespace tavik::tools
