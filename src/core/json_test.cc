#include "core/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tavik {
namespace {

// depth arrays inside one another, innermost empty: [[[]]] for 3.
std::string arrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// depth objects inside one another: {"a":{"a":{}}} for 3.
std::string objects(size_t depth) {
  std::string text;
  for (size_t i = 1; i < depth; ++i) text += "{\"a\":";
  return text + "{}" + std::string(depth - 1, '}');
}

// {"serial": value}, and a two-element array; built by appending, which gcc 12 reads without a
// false -Wrestrict.
std::string inSerial(const std::string& value) {
  std::string text = "{\"serial\":";
  text += value;
  text += '}';
  return text;
}
std::string pair(const std::string& first, const std::string& second) {
  std::string text = "[";
  text += first;
  text += ',';
  text += second;
  text += ']';
  return text;
}

TEST(ParseJson, TakesNestingUpToTheLimitAndRefusesDeeper) {
  struct Case {
    std::string text;
    bool parsed;
  } cases[] = {
      {arrays(kMaxJsonDepth), true},
      {arrays(kMaxJsonDepth + 1), false},
      {objects(kMaxJsonDepth), true},
      {objects(kMaxJsonDepth + 1), false},
      // The object around a member counts as a level.
      {inSerial(arrays(kMaxJsonDepth - 1)), true},
      {inSerial(arrays(kMaxJsonDepth)), false},
      // Siblings do not add up; only nesting does.
      {pair(arrays(kMaxJsonDepth - 1), objects(kMaxJsonDepth - 1)), true},
      // Text that is not JSON stays refused, deep or not.
      {std::string(100000, '['), false},
      {"{\"v\":1,}", false},
      {"{\"v\":1} trailing", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseJson(c.text).has_value(), c.parsed) << c.text.substr(0, 80);
  }
  auto value = parseJson("{\"a\":[1,-2,3.5,\"x\",true,null,{}],\"b\":18446744073709551615}");
  ASSERT_TRUE(value);
  EXPECT_EQ(compactText(*value),
            "{\"a\":[1,-2,3.5,\"x\",true,null,{}],\"b\":18446744073709551615}");
}

}  // namespace
}  // namespace tavik
