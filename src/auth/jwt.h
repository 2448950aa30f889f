#pragma once
// Reading the claims of the backend's tokens. The signature is not checked: the tokens are the
// backend's own, handed back to it as they are, and the backend verifies them on every call; the
// program only reads "exp" to know when to refresh.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace cw::auth {

struct JWTClaims {
  std::string Sub;
  int64_t Exp = 0;  // seconds since the Unix epoch
  int64_t Iat = 0;
  std::string Type;
};

// The payload of a three-part token (unpadded URL-safe base64); "invalid token" otherwise.
Expected<JWTClaims> ParseJWTClaims(std::string_view token);
// The "exp" time; "invalid token" when it is missing, 0 or unreadable.
Expected<SysTime> ExtractJWTExpiry(std::string_view token);

// Unpadded (or padded) URL-safe base64; nullopt-like failure on any other character.
Expected<std::string> DecodeBase64URL(std::string_view s);

}  // namespace cw::auth
