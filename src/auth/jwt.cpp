/*
 * Reads the claims of a JWT without checking its signature. DecodeBase64URL turns URL-safe base64
 * into bytes. ParseJWTClaims splits the token on its dots and parses the middle part as a JSON
 * object. ExtractJWTExpiry turns the exp claim into a clamped SysTime.
 */
#include "auth/jwt.h"

#include <algorithm>

#include "api/types.h"
#include "base/json.h"
#include "base/json_parse.h"

namespace cw::auth {

namespace {
Error ErrInvalidToken() { return NewError("invalid token"); }

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

Expected<std::string> DecodeBase64URL(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  // One leftover character carries only 6 bits, too few for a byte. Two or three leftover
  // characters give one or two bytes.
  if (s.size() % 4 == 1) return Fail(NewError("illegal base64 data"));
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = Sextet(c);
    if (v < 0) return Fail(NewError("illegal base64 data"));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Each time 8 bits have gathered, one byte is emitted. For example, "TWE" gives 18 bits: after
    // "TW" the byte 0x4d ('M'), after "E" the byte 0x61 ('a'), and the last 2 bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

Expected<JWTClaims> ParseJWTClaims(std::string_view token) {
  size_t a = token.find('.');
  if (a == std::string_view::npos) return Fail(ErrInvalidToken());
  size_t b = token.find('.', a + 1);
  // Requires exactly two dots, so a token with a fourth part is refused as well as one with only
  // two parts.
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return Fail(ErrInvalidToken());
  auto payload = DecodeBase64URL(token.substr(a + 1, b - a - 1));
  if (!payload) return Fail(ErrInvalidToken());
  auto j = ParseJson(*payload);
  if (!j || !j->is_object()) return Fail(ErrInvalidToken());
  return JWTClaims{api::JsonStr(*j, "sub"), api::JsonInt(*j, "exp"), api::JsonInt(*j, "iat"), api::JsonStr(*j, "type")};
}

Expected<SysTime> ExtractJWTExpiry(std::string_view token) {
  auto c = ParseJWTClaims(token);
  if (!c || c->Exp == 0) return Fail(ErrInvalidToken());
  // The clock counts nanoseconds in 64 bits (until 2262): a larger claim means "never", one
  // before the epoch "long ago", so differences with the present never overflow.
  constexpr int64_t kMax = 9'000'000'000;
  // A claim below 1 becomes 1 second after the epoch, and one above kMax becomes kMax seconds. For
  // example, exp = -5 is read as 1.
  return SysTime(std::chrono::seconds(std::clamp<int64_t>(c->Exp, 1, kMax)));
}

}  // namespace cw::auth
