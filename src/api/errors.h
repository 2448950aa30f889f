#pragma once
// The error value of every backend call: a machine-readable code and a human-readable message.
// It stays inspectable through wrapping ("start premium session: SERVER_ERROR: ..."), so callers
// test codes with the predicates below rather than by comparing texts.
#include <string>
#include <string_view>

#include "base/error.h"

namespace cw::api {

// Codes the backend sends or the client makes itself.
inline constexpr std::string_view kCodeAuthorizationPending = "AUTHORIZATION_PENDING";
inline constexpr std::string_view kCodeExpiredToken = "EXPIRED_TOKEN";
inline constexpr std::string_view kCodeForbidden = "FORBIDDEN";
inline constexpr std::string_view kCodeInvalidDeviceCode = "INVALID_DEVICE_CODE";
inline constexpr std::string_view kCodeUnauthorized = "UNAUTHORIZED";
inline constexpr std::string_view kCodeNetworkError = "NETWORK_ERROR";
inline constexpr std::string_view kCodeServerError = "SERVER_ERROR";
inline constexpr std::string_view kCodeNotFound = "NOT_FOUND";
inline constexpr std::string_view kCodeRateLimited = "RATE_LIMITED";
inline constexpr std::string_view kCodeInternalError = "INTERNAL_ERROR";
inline constexpr std::string_view kCodeValidationError = "VALIDATION_ERROR";

// Text: "<code>: <message>".
struct APIError : ErrorNode {
  APIError(std::string c, std::string m) : ErrorNode(c + ": " + m), code(std::move(c)), message(std::move(m)) {}
  std::string code;
  std::string message;
};

Error NewAPIError(std::string code, std::string message);

// The first APIError in the chain, or nullptr.
inline const APIError* AsAPIError(const Error& e) { return e.As<APIError>(); }
// The code of the APIError in the chain, or "" when there is none.
std::string ErrorCode(const Error& e);

bool IsAuthPending(const Error& e);  // AUTHORIZATION_PENDING
bool IsExpired(const Error& e);      // EXPIRED_TOKEN
bool IsDenied(const Error& e);       // FORBIDDEN
bool IsInvalidCode(const Error& e);  // INVALID_DEVICE_CODE
bool IsAuthError(const Error& e);    // UNAUTHORIZED or EXPIRED_TOKEN
// NETWORK_ERROR or SERVER_ERROR: the backend could not be reached or failed; worth retrying.
bool IsTransient(const Error& e);

// Errors the client makes itself.
Error ErrNetwork();                      // NETWORK_ERROR "Failed to connect to server"
Error ErrServer();                       // SERVER_ERROR "Server error occurred"
Error ErrAuthRequired();                 // UNAUTHORIZED "Authentication required"
Error ErrTokenRefreshFailed();           // UNAUTHORIZED "Token refresh failed"
Error ErrInternal(std::string message);  // INTERNAL_ERROR with message
// The error for a non-2xx status below 500 whose body carries no error.
Error ErrForStatus(int status);

}  // namespace cw::api
