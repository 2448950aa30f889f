#pragma once
// Records the backend sends and receives in the sign-in calls, with lenient readers: absent
// keys or keys of the wrong type decode as empty values, never as an exception.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace cw::api {

struct User {
  std::string ID;     // "id"
  std::string Email;  // "email"
  std::string Role;   // "role", may be empty
  friend bool operator==(const User&, const User&) = default;
};

struct DeviceCodeRequest {
  std::string DeviceName;  // "deviceName", omitted when empty
  std::string DeviceType;  // "deviceType", omitted when empty
};

struct DeviceCodeResponse {
  std::string DeviceCode;       // "deviceCode"
  std::string UserCode;         // "userCode"
  std::string VerificationURL;  // "verificationUrl"
  int64_t ExpiresIn = 0;        // "expiresIn", seconds
  int64_t Interval = 0;         // "interval", seconds between polls
};

struct AuthTokens {
  std::string AccessToken;        // "accessToken"
  std::string RefreshToken;       // "refreshToken"
  int64_t ExpiresIn = 0;          // "expiresIn"
  std::optional<api::User> User;  // "user", may be absent
};

// Readers and writers of the JSON shapes ("user" null or absent gives no user).
User UserFromJson(const nlohmann::json& j);
nlohmann::json UserToJson(const User& u);  // "role" omitted when empty
DeviceCodeResponse DeviceCodeResponseFromJson(const nlohmann::json& j);
nlohmann::json DeviceCodeRequestToJson(const DeviceCodeRequest& r);
AuthTokens AuthTokensFromJson(const nlohmann::json& j);

// Lenient field readers shared by the endpoint files: the value of key when it has the expected
// type, else the empty value.
std::string JsonStr(const nlohmann::json& j, const char* key);
int64_t JsonInt(const nlohmann::json& j, const char* key);
bool JsonBool(const nlohmann::json& j, const char* key);

}  // namespace cw::api
