/*
 * Checks that ParseJson rejects nesting deeper than 64 levels and malformed text, while brackets
 * inside strings do not count toward that limit. Also covers the depth error text,
 * JsonNestingDepth, and ParseOrderedJson keeping keys in input order.
 */
#include "base/json_parse.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace cw {
namespace {

// Builds depth opening brackets followed by as many closing ones, e.g. nested(2) gives "[[]]".
std::string nested(int depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(ParseJsonTest, DepthLimitAndMalformedText) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":1,"method":"GetVersion","args":[]})", true},
      {nested(64), true},
      {nested(65), false},
      {nested(200000), false},
      {"{\"a\":" + nested(64) + "}", false},
      // Brackets inside strings are text, not nesting.
      {"[\"" + std::string(1000, '[') + "\"]", true},
      {R"(["\"[[[["])", true},
      {"[1,2", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 60);
  }
  EXPECT_EQ(ParseJson(nested(100)).error().Text(), "json nested too deeply");
  // Object, array, object, array gives 4.
  EXPECT_EQ(JsonNestingDepth(R"({"a":[{"b":[]}]})"), 4);
}

TEST(ParseJsonTest, OrderedKeepsKeyOrder) {
  auto r = ParseOrderedJson(R"({"z":1,"a":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace cw
