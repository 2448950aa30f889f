/*
 * Builds the categorised provider errors and turns a failed request into exactly one of them.
 * CategorizeError tries the transport failure first and falls back to the HTTP status only when
 * the transfer itself succeeded, so a status that arrives together with a transport failure is
 * ignored. The transport rules are tested in a fixed order and the first match wins. Each APIError
 * built from a transport failure keeps that failure as its cause, so the fixed message is shown
 * while the original error stays reachable.
 */
#include "providers/errors.h"

#include "base/context.h"
#include "base/gofmt.h"

namespace cw::providers {

APIError::APIError(int status, APIErrorType type, std::string message, Error raw)
    : StatusCode(status), Type(std::move(type)), Message(std::move(message)), RawError(std::move(raw)) {
  // A status of zero or below drops the HTTP part: 429 with "rate_limit" gives "[rate_limit] HTTP
  // 429: Rate limit exceeded...", while a network failure built with status 0 gives "[network]
  // Connection refused...".
  text = StatusCode <= 0 ? Sprintf("[%s] %s", Type, Message) : Sprintf("[%s] HTTP %d: %s", Type, StatusCode, Message);
  // Sharing RawError's node as the cause lets callers that unwrap the error reach the underlying
  // failure; an empty raw error leaves no cause.
  cause = RawError.shared();
}

Error NewAPIError(int status, APIErrorType type, std::string message, Error raw) {
  return MakeError<APIError>(status, std::move(type), std::move(message), std::move(raw));
}

TransportError::TransportError(TransportKind k, std::string t, Error c) : Kind(k) {
  text = std::move(t);
  cause = c.shared();
}

Error NewTransportError(TransportKind k, std::string text, Error cause) {
  return MakeError<TransportError>(k, std::move(text), std::move(cause));
}

namespace {

// Every result here carries status 0, so its text has no HTTP part, and it carries err as
// RawError.
Error CategorizeTransport(const Error& err) {
  auto net = [&](APIErrorType t, std::string m) { return NewAPIError(0, std::move(t), std::move(m), err); };
  const auto* te = err.As<TransportError>();
  // A request whose context ran out of time reports itself as a time-out.
  bool timeout = (te && te->Kind == TransportKind::kTimeout) || err.Is(ErrDeadlineExceeded());
  if (timeout) return net(kErrTimeout, "Request timed out. The server took too long to respond.");
  if (te && te->Kind == TransportKind::kIODeadline) return net(kErrTimeout, "Request timed out.");
  if (te && te->Kind == TransportKind::kDNS)
    return net(kErrNetwork, "Could not resolve API server. Check your network connection.");
  // This text match comes before the kConnTimeout and kNetwork checks, so a kNetwork failure whose
  // text contains "connection refused" gets the refused message instead.
  if (err.Text().find("connection refused") != std::string::npos)
    return net(kErrNetwork, "Connection refused. The API server may be down.");
  if (te && te->Kind == TransportKind::kConnTimeout)
    return net(kErrTimeout, "Connection timed out. Check your network connection.");
  if (te && te->Kind == TransportKind::kNetwork)
    return net(kErrNetwork, "Network error. Check your internet connection.");
  // kOther failures and unmatched ones land here, the only message that embeds the original error
  // text.
  return net(kErrNetwork, Sprintf("Network error: %v", err));
}

Error CategorizeStatus(int status) {
  // Status-only errors have no raw cause.
  auto st = [&](APIErrorType t, std::string m) { return NewAPIError(status, std::move(t), std::move(m)); };
  switch (status) {
    case 401:
      return st(kErrAuth, "Invalid API key. Check your API key configuration.");
    case 403:
      return st(kErrAuth, "Access forbidden. Your API key may not have the required permissions.");
    case 429:
      return st(kErrRateLimit, "Rate limit exceeded. Please wait a moment before trying again.");
    case 500:
      return st(kErrServer, "Server error. The API service is experiencing issues.");
    case 502:
      return st(kErrServer, "Bad gateway. The API service is temporarily unavailable.");
    case 503:
      return st(kErrServer, "Service unavailable. The API service is overloaded or under maintenance.");
    case 504:
      return st(kErrTimeout, "Gateway timeout. The request took too long to process.");
  }
  // For example, 404 becomes "Client error (HTTP 404)" of type unknown, and 501 becomes a server
  // error because it is not in the switch.
  if (status >= 400 && status < 500) return st(kErrUnknown, Sprintf("Client error (HTTP %d)", status));
  if (status >= 500) return st(kErrServer, Sprintf("Server error (HTTP %d)", status));
  // A success status other than 200 still fails the request: the stream is not there.
  return st(kErrUnknown, Sprintf("Unexpected response (HTTP %d)", status));
}

}  // namespace

Error CategorizeError(std::optional<int> status, const Error& transport) {
  if (transport) return CategorizeTransport(transport);
  if (status) return CategorizeStatus(*status);
  return NewAPIError(0, kErrUnknown, "No response received");
}

}  // namespace cw::providers
