// Sign-in endpoints: device code, device token, token refresh, current user, logout.
#include "api/client.h"
#include "base/json.h"

namespace cw::api {

namespace {
// Identifies this program to the backend's device list.
constexpr const char* kDeviceName = "Cuewise Desktop";
constexpr const char* kDeviceType = "desktop";
}  // namespace

Expected<DeviceCodeResponse> Client::CreateDeviceCode(const ContextPtr& ctx) const {
  Call c{.method = "POST",
         .path = "/auth/device",
         .body = DeviceCodeRequestToJson({kDeviceName, kDeviceType}).dump(),
         .auth = false,
         .fallback = "Failed to create device code",
         .ctx = ctx};
  auto data = Do(c);
  if (!data) return Fail(data.error());
  return DeviceCodeResponseFromJson(*data);
}

Expected<AuthTokens> Client::PollDeviceToken(const std::string& deviceCode, const ContextPtr& ctx) const {
  // A 4xx answer carries the state of the code in its error ("AUTHORIZATION_PENDING",
  // "EXPIRED_TOKEN", "INVALID_DEVICE_CODE", "FORBIDDEN"); the envelope decoding returns it as is.
  Call c{.method = "POST",
         .path = "/auth/device/token",
         .body = Json{{"deviceCode", deviceCode}}.dump(),
         .auth = false,
         .fallback = "Failed to poll device token",
         .ctx = ctx};
  auto data = Do(c);
  if (!data) return Fail(data.error());
  return AuthTokensFromJson(*data);
}

Expected<AuthTokens> Client::DoRefreshTokens(const std::string& refreshToken, const ContextPtr& ctx) const {
  Call c{.method = "POST",
         .path = "/auth/refresh",
         .body = Json{{"refreshToken", refreshToken}}.dump(),
         .auth = false,
         .ctx = ctx};
  auto resp = Send(ctx, BuildRequest(c));
  if (!resp) return Fail(ErrNetwork());
  if (resp->status >= 500) return Fail(ErrServer());
  // Any other status is a refusal: the caller must not tell "wrong token" from "try again" by
  // the body of a 4xx, only by NETWORK_ERROR / SERVER_ERROR.
  if (resp->status < 200 || resp->status >= 300) return Fail(ErrTokenRefreshFailed());
  auto env = ParseEnvelope(resp->body);
  if (!env) return Fail(ErrNetwork());
  if (env->success) return AuthTokensFromJson(env->data ? *env->data : Json());
  if (env->error) return Fail(env->error);
  return Fail(ErrTokenRefreshFailed());
}

Expected<User> Client::GetCurrentUser(const ContextPtr& ctx) const {
  auto data = Do(Call{.method = "GET", .path = "/auth/me", .fallback = "Failed to get user", .ctx = ctx});
  if (!data) return Fail(data.error());
  return UserFromJson(*data);
}

Error Client::Logout(const ContextPtr& ctx) const {
  auto data = Do(Call{.method = "POST", .path = "/auth/logout", .ctx = ctx});
  return data ? Error() : data.error();
}

}  // namespace cw::api
