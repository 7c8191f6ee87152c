#include "client_request.h"

#include <algorithm>
#include <charconv>

namespace tavik::tools {
namespace {

enum class FieldKind { kNumber, kText };

struct FieldKindOf {
  const char* name;
  FieldKind kind;
};

constexpr FieldKindOf kKnownFields[] = {
    {"vendorId", FieldKind::kNumber}, {"productId", FieldKind::kNumber},
    {"location", FieldKind::kNumber}, {"pid", FieldKind::kNumber},
    {"serial", FieldKind::kText},     {"owner", FieldKind::kText},
    {"id", FieldKind::kText},         {"mode", FieldKind::kText},
    {"mac", FieldKind::kText},        {"interface", FieldKind::kText},
};

const FieldKind* kindOf(const std::string& name) {
  for (const auto& f : kKnownFields) {
    if (name == f.name) return &f.kind;
  }
  return nullptr;
}

std::optional<Json> fieldValue(const std::string& name, const std::string& text,
                               std::string* error) {
  const FieldKind* kind = kindOf(name);
  if (kind && *kind == FieldKind::kText) return Json(text);
  if (auto number = parseNumberText(text)) return number;
  if (kind) {
    *error = name + ": not a number (decimal or 0x-hexadecimal): " + text;
    return std::nullopt;
  }
  if (auto value = parseJson(text)) return value;
  return Json(text);
}

}  // namespace

const std::vector<std::string>& knownOps() {
  static const std::vector<std::string> ops = {
      "list",         "devices",    "capture",      "captureExact",     "release",
      "releaseExact", "handoff",    "handoffExact", "vmnet.interfaces", "vmnet.list",
      "vmnet.start",  "vmnet.stop", "vmnet.attach"};
  return ops;
}

std::optional<Json> parseNumberText(const std::string& text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t v = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data() + 2, end, v, 16);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return Json(v);
  }
  auto value = parseJson(text);
  if (value && value->is_number()) return value;
  return std::nullopt;
}

BuiltRequest buildRequest(const std::vector<std::string>& words) {
  BuiltRequest b;
  if (words.empty()) {
    b.error = "no request: give an op (list, capture, vmnet.start, ...) or a JSON object";
    return b;
  }
  if (words[0][0] == '{' || words[0][0] == '[') {
    auto parsed = parseJson(words[0]);
    if (!parsed || !parsed->is_object()) {
      b.error = "not a JSON object: " + words[0];
    } else if (words.size() > 1) {
      b.error = "a JSON request stands alone; fields after it: " + words[1];
    } else {
      b.request = *parsed;
    }
    return b;
  }
  const auto& ops = knownOps();
  if (std::find(ops.begin(), ops.end(), words[0]) == ops.end()) {
    b.error = "unknown op '" + words[0] + "'; the ops are:";
    for (const auto& op : ops) b.error += " " + op;
    return b;
  }
  b.request = {{"v", 1}, {"op", words[0]}};
  for (size_t i = 1; i < words.size(); ++i) {
    size_t eq = words[i].find('=');
    if (eq == std::string::npos || eq == 0) {
      b.error = "not a FIELD=VALUE: " + words[i];
      return b;
    }
    std::string name = words[i].substr(0, eq);
    auto value = fieldValue(name, words[i].substr(eq + 1), &b.error);
    if (!value) return b;
    b.request[name] = *value;
  }
  return b;
}

}  // namespace tavik::tools
