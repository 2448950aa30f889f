/*
 * Implements the backend client: building requests, attaching the token, sending with at most one
 * repeat after a 401, and turning envelopes and statuses into data or APIErrors. Do is the entry
 * point: authenticated calls go through ExecuteWithRetry, and the rest go straight to Send. Both
 * paths then pass through HandleResponse and the success/error/fallback rules. Send always calls
 * BeforeRequest, so the requests that auth.cpp builds by hand are also stripped of the skip marker
 * and read the token at send time. The provider and transport pointers are read under mu_, but the
 * calls into them run outside the lock.
 */
#include "api/client.h"

#include <algorithm>
#include <cctype>

#include "appconfig/appconfig.h"
#include "base/json.h"
#include "base/json_parse.h"

namespace cw::api {

namespace {

// Lengths are compared first so std::equal never reads past b. Casting to unsigned char keeps
// tolower defined for bytes above 127.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One background context is created on first use and lives for the program, so the returned
// reference stays valid.
const ContextPtr& OrBackground(const ContextPtr& ctx) {
  static const ContextPtr bg = Context::Background();
  return ctx ? ctx : bg;
}

// With an empty wrap the error passes through unchanged.
Error Wrapped(const Call& call, Error e) { return call.wrap.empty() ? e : WrapError(call.wrap, e); }

}  // namespace

// A missing header and a header with an empty value both give "".
std::string HttpRequest::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

void HttpRequest::Set(std::string name, std::string value) {
  // Deleting first removes every case variant, so Set("authorization", …) replaces
  // "Authorization". The new header goes to the end of the list.
  Del(name);
  headers.emplace_back(std::move(name), std::move(value));
}

void HttpRequest::Del(std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return EqualFold(h.first, name); });
}

Client::Client(std::string baseURL, std::chrono::milliseconds timeout)
    : base_url_(std::move(baseURL)), transport_(NewCurlTransport(timeout)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

void Client::SetTokenProvider(TokenProvider* tp) {
  std::lock_guard lk(mu_);
  tp_ = tp;
}

TokenProvider* Client::GetTokenProvider() const {
  std::lock_guard lk(mu_);
  return tp_;
}

void Client::SetTransport(std::shared_ptr<Transport> t) {
  std::lock_guard lk(mu_);
  transport_ = std::move(t);
}

std::shared_ptr<Transport> Client::GetTransport() const {
  std::lock_guard lk(mu_);
  return transport_;
}

void Client::BeforeRequest(HttpRequest& req) const {
  // The marker is ours alone: whatever its value, it never goes out on the wire.
  bool skip = req.Get(kSkipAuthHeader) == "true";
  req.Del(kSkipAuthHeader);
  if (skip) {
    // Any Authorization header already on a skipped request is dropped too.
    req.Del("Authorization");
    return;
  }
  if (TokenProvider* tp = GetTokenProvider()) {
    // The token is read here, at send time, so the repeat in ExecuteWithRetry picks up a refreshed
    // token. An empty token sends the request without authorisation.
    std::string token = tp->GetAccessToken();
    if (!token.empty()) req.Set("Authorization", "Bearer " + token);
  }
}

HttpRequest Client::BuildRequest(const Call& call) const {
  HttpRequest req;
  req.method = call.method;
  req.url = base_url_ + call.path;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!call.auth) req.headers.emplace_back(kSkipAuthHeader, "true");
  req.body = call.body;
  return req;
}

Expected<HttpResponse> Client::Send(const ContextPtr& ctx, HttpRequest req) const {
  BeforeRequest(req);
  // Holding the shared_ptr keeps this transport alive even if SetTransport swaps it during the
  // call.
  auto t = GetTransport();
  if (!t) return Fail(NewError("no transport"));
  return t->RoundTrip(OrBackground(ctx), req);
}

Expected<HttpResponse> Client::ExecuteWithRetry(const Call& call) const {
  TokenProvider* tp = GetTokenProvider();
  // A failing EnsureValidToken sends nothing and returns UNAUTHORIZED; the provider's own error is
  // dropped.
  if (!tp || tp->EnsureValidToken()) return Fail(ErrAuthRequired());
  auto resp = Send(call.ctx, BuildRequest(call));
  if (!resp) return Fail(ErrNetwork());
  // Every non-401 status, 5xx included, is left for HandleResponse.
  if (resp->status != 401) return resp;
  // One repeat, with whatever token is current once the provider has had its chance to refresh.
  if (tp->EnsureValidToken()) return resp;
  auto again = Send(call.ctx, BuildRequest(call));
  if (!again) return Fail(ErrNetwork());
  // A second 401 is returned as is; there is no third attempt.
  return again;
}

Expected<Envelope> ParseEnvelope(std::string_view body) {
  Envelope env;
  // A body of only whitespace gives success false, no data and no error.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return env;
  auto j = ParseJson(body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(NewError("response is not a JSON object"));
  env.success = JsonBool(*j, "success");
  // A null "data" counts as absent.
  if (auto it = j->find("data"); it != j->end() && !it->is_null())
    env.data = std::make_shared<const Json>(std::move(*it));
  // Only an object counts as an error; a string "error" is ignored.
  if (auto it = j->find("error"); it != j->end() && it->is_object())
    env.error = NewAPIError(JsonStr(*it, "code"), JsonStr(*it, "message"));
  return env;
}

Expected<Envelope> HandleResponse(const HttpResponse& resp) {
  if (resp.status >= 500) return Fail(ErrServer());
  if (resp.status >= 200 && resp.status < 300) {
    auto env = ParseEnvelope(resp.body);
    // A success status with a body that is no envelope means the answer did not arrive intact.
    if (!env) return Fail(ErrNetwork());
    return env;
  }
  // For example, a 404 with an HTML body fails to parse and gives NOT_FOUND, while a 404 whose
  // envelope has an error returns that error. This branch also covers 1xx and 3xx statuses.
  auto env = ParseEnvelope(resp.body);
  if (env && env->error) return Fail(env->error);
  return Fail(ErrForStatus(resp.status));
}

Expected<Json> Client::Do(const Call& call) const {
  Expected<HttpResponse> resp;
  if (call.auth) {
    resp = ExecuteWithRetry(call);
  } else {
    resp = Send(call.ctx, BuildRequest(call));
    // This matches ExecuteWithRetry, so both paths report transport failures as NETWORK_ERROR.
    if (!resp) resp = Fail(ErrNetwork());
  }
  if (!resp) return Fail(Wrapped(call, resp.error()));
  auto env = HandleResponse(*resp);
  if (!env) return Fail(Wrapped(call, env.error()));
  Json data = env->data ? *env->data : Json();
  // ignoreSuccess returns the data even when the envelope also carries an error.
  if (call.ignoreSuccess || env->success) return data;
  if (env->error) return Fail(env->error);
  // For example, a 2xx body {"success":false} with fallback "Failed to get user" gives
  // INTERNAL_ERROR "Failed to get user".
  if (!call.fallback.empty()) return Fail(ErrInternal(call.fallback));
  return data;
}

std::unique_ptr<Client> NewClient(const appconfig::AppConfig& cfg) {
  // Zero or negative values fall back to 30 s, so -5 becomes 30.
  int secs = cfg.API.TimeoutSeconds > 0 ? cfg.API.TimeoutSeconds : 30;
  return std::make_unique<Client>(cfg.API.BaseURL, std::chrono::seconds(secs));
}

}  // namespace cw::api
