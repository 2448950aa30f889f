#pragma once
// Categorised failures of chat-completions requests: one fixed, user-readable message per
// category so the service's own error text never reaches the user.
#include <optional>
#include <string>

#include "base/error.h"

namespace cw::providers {

using APIErrorType = std::string;
inline const APIErrorType kErrAuth = "auth";
inline const APIErrorType kErrRateLimit = "rate_limit";
inline const APIErrorType kErrServer = "server";
inline const APIErrorType kErrTimeout = "timeout";
inline const APIErrorType kErrNetwork = "network";
inline const APIErrorType kErrUnknown = "unknown";

// The categorised provider error. Its cause (Unwrap) is RawError.
struct APIError : ErrorNode {
  APIError(int status, APIErrorType type, std::string message, Error raw);
  int StatusCode;
  APIErrorType Type;
  std::string Message;
  Error RawError;
};
Error NewAPIError(int status, APIErrorType type, std::string message, Error raw = {});

// What went wrong below HTTP, as the transfer layer reports it.
enum class TransportKind {
  kTimeout,      // the client's own time limit passed
  kIODeadline,   // an I/O deadline of the operating system
  kDNS,          // the host name could not be resolved
  kConnTimeout,  // a network operation reported a time-out
  kNetwork,      // any other network failure (refused, reset, cancelled, TLS...)
  kOther,        // not a network failure
};

// A transport failure; the cancellation or deadline error of the request's context, when it
// caused the failure, is its cause.
struct TransportError : ErrorNode {
  TransportError(TransportKind k, std::string text, Error cause = {});
  TransportKind Kind;
};
Error NewTransportError(TransportKind k, std::string text, Error cause = {});

// With a transport error the network rules; else with a status the status rules; with
// neither "No response received".
Error CategorizeError(std::optional<int> status, const Error& transport);

}  // namespace cw::providers
