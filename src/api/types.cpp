/*
 * Lenient converters between the sign-in records and nlohmann::json. Every reader gives an empty
 * string, zero or false for a non-object input, an absent key or a value of another type, so
 * decoding never fails. The record readers build each field from JsonStr and JsonInt, and the
 * writers omit optional strings when they are empty.
 */
#include "api/types.h"

#include "base/json.h"

namespace cw::api {

std::string JsonStr(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t JsonInt(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  // A float is truncated toward zero, so 30.7 gives 30. Values beyond about ±9.2e18 fall through
  // to 0.
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Out-of-range values would be undefined behaviour to convert.
    if (d > -9.2e18 && d < 9.2e18) return static_cast<int64_t>(d);
  }
  return 0;
}

bool JsonBool(const Json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  // Only a real JSON boolean counts, so the string "true" or the number 1 reads as false.
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

User UserFromJson(const Json& j) { return User{JsonStr(j, "id"), JsonStr(j, "email"), JsonStr(j, "role")}; }

Json UserToJson(const User& u) {
  // id and email are always written, even when empty.
  Json j = {{"id", u.ID}, {"email", u.Email}};
  if (!u.Role.empty()) j["role"] = u.Role;
  return j;
}

DeviceCodeResponse DeviceCodeResponseFromJson(const Json& j) {
  return DeviceCodeResponse{JsonStr(j, "deviceCode"), JsonStr(j, "userCode"), JsonStr(j, "verificationUrl"),
                            JsonInt(j, "expiresIn"), JsonInt(j, "interval")};
}

Json DeviceCodeRequestToJson(const DeviceCodeRequest& r) {
  Json j = Json::object();
  if (!r.DeviceName.empty()) j["deviceName"] = r.DeviceName;
  if (!r.DeviceType.empty()) j["deviceType"] = r.DeviceType;
  return j;
}

AuthTokens AuthTokensFromJson(const Json& j) {
  // User starts as nullopt and is set only when "user" is an object, so null, an absent key or a
  // string leaves it unset.
  AuthTokens t{JsonStr(j, "accessToken"), JsonStr(j, "refreshToken"), JsonInt(j, "expiresIn"), std::nullopt};
  if (j.is_object()) {
    auto it = j.find("user");
    if (it != j.end() && it->is_object()) t.User = UserFromJson(*it);
  }
  return t;
}

}  // namespace cw::api
