/*
 * Checks ExtractJWTExpiry against a table of tokens built from one good token by swapping or
 * breaking its parts, and ParseJWTClaims on the good one. It also checks that a very large exp
 * claim still gives a time after now.
 */
#include "auth/jwt.h"

#include <gtest/gtest.h>

#include "auth_fixture.h"

namespace cw::auth {
namespace {

TEST(JwtTest, ExpiryTable) {
  // exp is fixed at 1900000000 seconds after the epoch so that the good case can compare the
  // result exactly.
  SysTime exp(std::chrono::seconds(1900000000));
  std::string good = test::Jwt(exp);
  // The header and signature of the good token are reused, so each bad case differs from it only
  // in the part under test.
  auto dot1 = good.find('.'), dot2 = good.rfind('.');
  std::string head = good.substr(0, dot1), sig = good.substr(dot2 + 1);
  struct Case {
    std::string token;
    bool ok;
  };
  // "eyJleHAiOjB9" is {"exp":0}; "eyJzdWIiOiJ4In0" is {"sub":"x"}; "bm90IGpzb24" is "not json".
  std::vector<Case> cases = {
      {good, true},
      {head + "." + good.substr(dot1 + 1, dot2 - dot1 - 1), false},  // two parts
      {good + ".extra", false},                                      // four parts
      {head + ".eyJleHAiOjB9." + sig, false},                        // exp 0
      {head + ".eyJzdWIiOiJ4In0." + sig, false},                     // no exp
      {head + ".bm90IGpzb24." + sig, false},                         // not JSON
      {head + ".e30+/." + sig, false},                               // standard, not URL-safe, base64
      {"", false},
      {"not-a-jwt", false},
  };
  // SCOPED_TRACE puts the token into any failure message, so a failing row of the table can be
  // identified.
  for (auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto r = ExtractJWTExpiry(c.token);
    ASSERT_EQ(r.has_value(), c.ok);
    // Every rejected form, from a wrong part count to bad base64 or a missing or zero exp, gives
    // the same "invalid token" text.
    if (c.ok) EXPECT_EQ(*r, exp);
    else EXPECT_EQ(r.error().Text(), "invalid token");
  }
  auto claims = ParseJWTClaims(good);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->Sub, "user-1");
  EXPECT_EQ(claims->Type, "access");
}

TEST(JwtTest, HugeExpiryDoesNotOverflow) {
  // {"exp":99999999999999}
  auto r = ExtractJWTExpiry("e30.eyJleHAiOjk5OTk5OTk5OTk5OTk5fQ.x");
  ASSERT_TRUE(r.has_value());
  // A far-future exp has to come back as a time after now, not wrap around into the past.
  EXPECT_GT(*r, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace cw::auth
