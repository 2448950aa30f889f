// Arguments that do not fit their parameters are refused before the handler runs.
#include "shell/bind.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace cw::shell {
namespace {

// A record decoded leniently, as the configuration's records are: wrong or missing fields
// fall back to their defaults.
struct Freeze {
  bool enabled = false;
  double minDuration = 0.1;
  int count = 0;
};
void to_json(Json& j, const Freeze& f) {
  j = Json{{"enabled", f.enabled}, {"minDuration", f.minDuration}, {"count", f.count}};
}
// Resetting to defaults first means a missing field, a field of the wrong type or a non-object
// leaves default values instead of failing; the cases below still expect the bound call to refuse
// some of these inputs, so that refusal does not come from this decoder.
void from_json(const Json& j, Freeze& f) {
  f = Freeze{};
  if (!j.is_object()) return;
  if (auto it = j.find("enabled"); it != j.end() && it->is_boolean()) f.enabled = *it;
  if (auto it = j.find("minDuration"); it != j.end() && it->is_number()) f.minDuration = *it;
  // is_number also accepts fractions and huge doubles; the cases with count 1e308 and 4294967297
  // expect the call to refuse them rather than convert them here.
  if (auto it = j.find("count"); it != j.end() && it->is_number()) f.count = it->get<int>();
}

OperationTable Table() {
  OperationTable ops;
  // Clamping happens only after Bind accepts the value: 25 gives 10, -3 gives 0, and 1e3 is
  // accepted as the whole number 1000, which then clamps to 10.
  Bind(ops, "SetCount", [](int n) { return std::clamp(n, 0, 10); });  // the handler clamps
  Bind(ops, "SetDisplay", [](uint32_t id) { return id; });
  Bind(ops, "SetLevel", [](double x) { return x; });
  Bind(ops, "SetGain", [](float x) { return x; });
  Bind(ops, "SetFlag", [](bool b) { return b; });
  Bind(ops, "SetName", [](std::string s) { return s; });
  Bind(ops, "SetIds", [](std::vector<int64_t> v) { return v.size(); });
  Bind(ops, "SetFreeze", [](Freeze f) { return Json(f); });
  // The cases below expect the second argument to be checked against this sample's shape, a list
  // of objects with a string id, which is why the errors report paths such as [0].id.
  Bind(ops, "SetModels", [](std::string, Json m) { return m.size(); },
       {Json(), Json::array({{{"id", ""}, {"default", false}}})});
  return ops;
}

TEST(Bind, ArgumentsThatDoNotFitAreRefusedWithPositionAndType) {
  struct Case {
    std::string method;
    Json args;
    Json result;        // when accepted
    std::string error;  // when refused
  };
  // Every refused SetCount row expects this same text, whether the value is out of range,
  // fractional, a string or a boolean.
  const std::string i32 = "invalid argument 1: expected integer from -2147483648 to 2147483647";
  const std::string u32 = "invalid argument 1: expected integer from 0 to 4294967295";
  const std::vector<Case> cases = {
      {"SetCount", {25}, 10, ""},
      {"SetCount", {-3}, 0, ""},
      {"SetCount", {1e3}, 10, ""},
      {"SetCount", {nullptr}, 0, ""},
      {"SetCount", Json::array(), 0, ""},
      {"SetCount", {1e308}, nullptr, i32},
      {"SetCount", {4294967297LL}, nullptr, i32},
      {"SetCount", {-2147483649LL}, nullptr, i32},
      {"SetCount", {2.5}, nullptr, i32},
      {"SetCount", {"5"}, nullptr, i32},
      {"SetCount", {true}, nullptr, i32},
      {"SetDisplay", {4294967295LL}, 4294967295LL, ""},
      {"SetDisplay", {-1}, nullptr, u32},
      {"SetDisplay", {18446744073709551615ULL}, nullptr, u32},
      {"SetLevel", {1e308}, 1e308, ""},
      {"SetLevel", {"x"}, nullptr, "invalid argument 1: expected number"},
      {"SetGain", {1e308}, nullptr, "invalid argument 1: expected number within single precision"},
      {"SetFlag", {1}, nullptr, "invalid argument 1: expected boolean"},
      {"SetName", {{{"a", 1}}}, nullptr, "invalid argument 1: expected string"},
      {"SetIds", {{1, 2}}, 2, ""},
      {"SetIds",
       {{1, "2"}},
       nullptr,
       "invalid argument 1: expected integer from -9223372036854775808 to 9223372036854775807"},
      {"SetIds",
       {7},
       nullptr,
       "invalid argument 1: expected list of integer from -9223372036854775808 to "
       "9223372036854775807"},
      {"SetFreeze",
       {{{"enabled", true}, {"minDuration", 2}, {"other", "kept aside"}}},
       {{"enabled", true}, {"minDuration", 2.0}, {"count", 0}},
       ""},
      {"SetFreeze", {"x"}, nullptr, "invalid argument 1: expected object"},
      {"SetFreeze", {{{"minDuration", "long"}}}, nullptr, "invalid argument 1: expected object"},
      {"SetFreeze", {{{"count", 1e308}}}, nullptr, "invalid argument 1: expected object"},
      {"SetFreeze", {{{"count", 4294967297LL}}}, nullptr, "invalid argument 1: expected object"},
      {"SetModels", {"groq-api", {{{"id", "llama"}}, {{"id", "qwen"}, {"default", true}}}}, 2, ""},
      {"SetModels", {"groq-api", {1, 2, 3}}, nullptr, "invalid argument 2: [0]: expected object"},
      {"SetModels", {"groq-api", {{{"id", 5}}}}, nullptr, "invalid argument 2: [0].id: expected string"},
      {"SetModels", {"groq-api", "llama"}, nullptr, "invalid argument 2: expected list of object"},
  };
  auto ops = Table();
  for (const auto& c : cases) {
    // Call returns either the handler's result or an error, so each row checks exactly one of the
    // two.
    auto r = ops.Call(c.method, c.args);
    if (c.error.empty()) {
      // ASSERT stops at the first bad row, so a failure names the method and arguments that caused
      // it.
      ASSERT_TRUE(r) << c.method << c.args.dump() << ": " << r.error().Text();
      EXPECT_EQ(*r, c.result) << c.method << c.args.dump();
    } else {
      ASSERT_FALSE(r) << c.method << c.args.dump() << " was accepted as " << r->dump();
      EXPECT_EQ(r.error().Text(), c.error) << c.method << c.args.dump();
    }
  }
}

TEST(Bind, UnknownMethodQuotesAtMostAHundredBytesOfTheName) {
  auto ops = Table();
  // 1 << 20 is 1048576 bytes of name, and the error quotes only the first 100.
  auto r = ops.Call(std::string(1 << 20, 'A'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unknown method \"" + std::string(100, 'A') + "\"");
  // Cut at a character boundary: 99 ASCII bytes and a two-byte letter keep 99 bytes.
  r = ops.Call(std::string(99, 'A') + "\xc3\xa9" + "tail");
  // 99 'A's plus the two bytes of é come to 101 bytes; byte 100 falls inside é, so the whole
  // letter is dropped and only 99 bytes are quoted.
  EXPECT_EQ(r.error().Text(), "unknown method \"" + std::string(99, 'A') + "\"");
}

}  // namespace
}  // namespace cw::shell
