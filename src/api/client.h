#pragma once
// The one REST client of the maker's backend. It owns the wire format (every body is the
// envelope {"success", "data", "error"}), attaches the user's access token, makes sure the token
// is fresh before authenticated calls, repeats a call once after a 401 and turns every failure
// into an APIError (errors.h).
//
// Thread-safe: calls may run from any thread at once. The only mutable state is the token
// provider and the transport, both swapped atomically under mu_; the token is read from the
// provider at the moment each request is sent.
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "api/types.h"
#include "base/context.h"
#include "base/error.h"

namespace cw::appconfig {
struct AppConfig;
}

namespace cw::api {

// Implemented by the sign-in manager. The client calls only GetAccessToken and EnsureValidToken.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual std::string GetAccessToken() = 0;  // "" when signed out
  virtual std::string GetRefreshToken() = 0;
  // Refreshes the access token when it is missing its expiry or about to expire.
  virtual Error EnsureValidToken() = 0;
  virtual Error RefreshTokens(const AuthTokens& tokens) = 0;
  virtual Error ClearTokens() = 0;
};

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;

  // Value of the first header named name (case-insensitive), or "".
  std::string Get(std::string_view name) const;
  void Set(std::string name, std::string value);  // replaces every header of that name
  void Del(std::string_view name);
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Sends one request. A failure to send or to receive a complete response is an error (the client
// turns it into NETWORK_ERROR). The error-reporting transport wraps the default one.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Expected<HttpResponse> RoundTrip(const ContextPtr& ctx, const HttpRequest& req) = 0;
};

// libcurl: an easy handle per request on its own multi handle, so cancelling ctx ends a waiting
// transfer at once. timeout bounds each whole request.
std::shared_ptr<Transport> NewCurlTransport(std::chrono::milliseconds timeout);

// Marks a request that must go out without the user's token; removed before sending.
inline constexpr const char* kSkipAuthHeader = "X-Skip-Auth";

// One backend operation, as the endpoint files describe it to Client::Do.
struct Call {
  std::string method = "GET";
  std::string path;  // appended to the base URL, starts with "/"
  std::string body;  // JSON text; empty sends no body
  bool auth = true;  // through the authenticated path (token ensured, one repeat after 401)
  // INTERNAL_ERROR message when a 2xx envelope has "success" false and no "error"; empty: such an
  // envelope yields its (absent) data without error.
  std::string fallback;
  // Prefix wrapped around errors of the transport and of non-2xx statuses ("start premium
  // session"); errors taken from a 2xx envelope are returned unwrapped.
  std::string wrap;
  // Return "data" without looking at "success" or "error".
  bool ignoreSuccess = false;
  ContextPtr ctx;  // cancels the request; background when null
};

class Client {
 public:
  // baseURL: any trailing "/" is removed. timeout bounds each request.
  Client(std::string baseURL, std::chrono::milliseconds timeout);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return base_url_; }

  // Makes tp the source of the Authorization header and of fresh tokens. Not owned: it must
  // outlive the client's use. nullptr leaves every call unauthenticated.
  void SetTokenProvider(TokenProvider* tp);
  TokenProvider* GetTokenProvider() const;

  // The transport requests go through (the error-reporting transport wraps the current one).
  void SetTransport(std::shared_ptr<Transport> t);
  std::shared_ptr<Transport> GetTransport() const;

  // Runs just before every request is sent: drops "X-Skip-Auth: true" and sends such a request
  // without authorisation; otherwise sets "Authorization: Bearer <token>" when the provider has
  // a token.
  void BeforeRequest(HttpRequest& req) const;

  // Sends the call and decodes the envelope: the "data" value (null when absent) or an error.
  Expected<nlohmann::json> Do(const Call& call) const;

  // Sign-in calls (no token; "X-Skip-Auth"). See auth.cpp.
  Expected<DeviceCodeResponse> CreateDeviceCode(const ContextPtr& ctx = nullptr) const;
  Expected<AuthTokens> PollDeviceToken(const std::string& deviceCode, const ContextPtr& ctx = nullptr) const;
  Expected<AuthTokens> DoRefreshTokens(const std::string& refreshToken, const ContextPtr& ctx = nullptr) const;
  Expected<AuthTokens> RefreshTokens(const std::string& refreshToken, const ContextPtr& ctx = nullptr) const {
    return DoRefreshTokens(refreshToken, ctx);
  }
  Expected<User> GetCurrentUser(const ContextPtr& ctx = nullptr) const;
  Error Logout(const ContextPtr& ctx = nullptr) const;

  // Low-level pieces for calls whose decoding differs from Do (see auth.cpp).
  // Builds the request (default headers, body) without sending it.
  HttpRequest BuildRequest(const Call& call) const;
  // Hook + transport; a transport failure is returned as is.
  Expected<HttpResponse> Send(const ContextPtr& ctx, HttpRequest req) const;
  // The authenticated path: ensure a token, send, and after a 401 ensure again and send once more.
  Expected<HttpResponse> ExecuteWithRetry(const Call& call) const;

 private:
  std::string base_url_;
  mutable std::mutex mu_;  // guards tp_ and transport_
  TokenProvider* tp_ = nullptr;
  std::shared_ptr<Transport> transport_;
};

// The client of the built-in configuration: api.base_url and api.timeout_seconds (30 s when unset).
std::unique_ptr<Client> NewClient(const appconfig::AppConfig& cfg);

// The decoded envelope of a response body.
struct Envelope {
  bool success = false;
  std::shared_ptr<const nlohmann::json> data;  // null when absent
  Error error;                                 // the body's "error" as an APIError, or none
};
// Parses a body as an envelope; an empty body is an empty envelope. Fails on malformed JSON or a
// body that is not an object.
Expected<Envelope> ParseEnvelope(std::string_view body);
// Decodes a final response: 5xx SERVER_ERROR; other non-2xx the body's error or the status's error.
Expected<Envelope> HandleResponse(const HttpResponse& resp);

}  // namespace cw::api
