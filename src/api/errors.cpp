/*
 * Builds APIError values and tests their codes. The predicates use AsAPIError, which finds the
 * first APIError in a wrapped chain, so "start premium session: SERVER_ERROR: ..." still passes
 * IsTransient. An error with no APIError gives "" from ErrorCode and false from every predicate.
 */
#include "api/errors.h"

#include "base/gofmt.h"

namespace cw::api {

Error NewAPIError(std::string code, std::string message) {
  return MakeError<APIError>(std::move(code), std::move(message));
}

std::string ErrorCode(const Error& e) {
  const APIError* a = AsAPIError(e);
  return a ? a->code : std::string();
}

namespace {
bool HasCode(const Error& e, std::string_view code) {
  const APIError* a = AsAPIError(e);
  return a && a->code == code;
}
}  // namespace

bool IsAuthPending(const Error& e) { return HasCode(e, kCodeAuthorizationPending); }
bool IsExpired(const Error& e) { return HasCode(e, kCodeExpiredToken); }
bool IsDenied(const Error& e) { return HasCode(e, kCodeForbidden); }
bool IsInvalidCode(const Error& e) { return HasCode(e, kCodeInvalidDeviceCode); }
// An expired token and a plain refusal both count as auth errors.
bool IsAuthError(const Error& e) { return HasCode(e, kCodeUnauthorized) || HasCode(e, kCodeExpiredToken); }
bool IsTransient(const Error& e) { return HasCode(e, kCodeNetworkError) || HasCode(e, kCodeServerError); }

Error ErrNetwork() { return NewAPIError(std::string(kCodeNetworkError), "Failed to connect to server"); }
Error ErrServer() { return NewAPIError(std::string(kCodeServerError), "Server error occurred"); }
Error ErrAuthRequired() { return NewAPIError(std::string(kCodeUnauthorized), "Authentication required"); }
// Same code as ErrAuthRequired; only the message differs, so code checks cannot tell them apart.
Error ErrTokenRefreshFailed() { return NewAPIError(std::string(kCodeUnauthorized), "Token refresh failed"); }
Error ErrInternal(std::string message) { return NewAPIError(std::string(kCodeInternalError), std::move(message)); }

// For example, 404 gives NOT_FOUND "Not found", while 418 gives INTERNAL_ERROR "Request failed
// with status 418".
Error ErrForStatus(int status) {
  switch (status) {
    case 401:
      return NewAPIError(std::string(kCodeUnauthorized), "Unauthorized");
    case 403:
      return NewAPIError(std::string(kCodeForbidden), "Forbidden");
    case 404:
      return NewAPIError(std::string(kCodeNotFound), "Not found");
    case 429:
      return NewAPIError(std::string(kCodeRateLimited), "Too many requests");
    default:
      return ErrInternal(Sprintf("Request failed with status %d", status));
  }
}

}  // namespace cw::api
