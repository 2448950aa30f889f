#pragma once
// A stand-in of the maker's backend on 127.0.0.1 (port chosen by the system) for tests, the
// browser tests and demos. It speaks the envelope protocol ({"success", "data", "error"}),
// implements the sign-in routes with state of its own (device codes pending until approved,
// JWT-shaped tokens with real "exp" claims, refresh, bearer checks), lets a test script any route
// (one-shot replies in order, or a handler of its own) and records every request with its headers.
//
// Handlers run on the double's connection threads (one per connection) and may block; every
// public method may be called from any thread. mu_ guards all state.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace cw::backend {

using SysTime = std::chrono::system_clock::time_point;

struct Request {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // target without the query
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The token of "Authorization: Bearer <token>", or "".
  std::string Bearer() const;
};

struct Reply {
  int status = 200;
  std::string body;  // sent as is, as application/json
  // Waits this long (real time) before answering: a slow backend.
  std::chrono::milliseconds delay{0};
  // Closes the connection without any answer.
  bool drop = false;

  // 200 {"success": true, "data": <dataJson>}
  static Reply Data(std::string dataJson);
  // 200 {"success": true}
  static Reply Ok();
  // status {"success": false, "error": {"code": code, "message": message}}
  static Reply Error(int status, std::string code, std::string message);
  // status with this body (may be empty or anything at all).
  static Reply Raw(int status, std::string body = "");
  static Reply Dropped();
  Reply Slow(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

using Handler = std::function<Reply(const Request&)>;

// Tokens the double has minted and accepts.
struct IssuedTokens {
  std::string accessToken;
  std::string refreshToken;
  SysTime accessExpiresAt;
  SysTime refreshExpiresAt;
};

struct UserInfo {
  std::string id = "user-1";
  std::string email = "candidate@example.com";
  std::string role = "user";
};

enum class DeviceState { kPending, kApproved, kDenied, kExpired };

class BackendDouble {
 public:
  struct Options {
    int port = 0;  // 0 lets the system choose
    // The double's idea of "now" for token expiry (a test's manual clock); the system clock when
    // empty.
    std::function<SysTime()> now;
    // Serve the "/__double/..." control routes (the executable; see backend_double_main.cpp).
    bool control = false;
  };
  BackendDouble();  // default options
  explicit BackendDouble(Options opts);
  ~BackendDouble();
  BackendDouble(const BackendDouble&) = delete;
  BackendDouble& operator=(const BackendDouble&) = delete;

  int Port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:PORT"
  void Stop();

  // --- Scripting. Patterns are paths where "*" matches one segment ("/sessions/premium/*/finish").
  // One-shot replies, used in order before the route's handler.
  void Enqueue(std::string method, std::string pattern, Reply r);
  // Replaces the route's handler (built-in routes included) until Reset.
  void Route(std::string method, std::string pattern, Handler h);
  // Loads a JSON script: {"config": {...}, "routes": [{"method", "path", "replies": [...]}]}
  // (shapes described in backend_double_main.cpp).
  Error LoadScript(std::string_view json);
  // Drops scripts, custom routes, device codes and minted tokens; keeps recorded requests.
  void Reset();
  // While down every connection is closed without an answer (an unreachable backend).
  void SetDown(bool down);

  // --- Sign-in state.
  void SetUser(UserInfo u);
  UserInfo User() const;
  void SetAccessTTL(std::chrono::seconds ttl);   // 15 minutes by default
  void SetRefreshTTL(std::chrono::seconds ttl);  // 30 days by default
  // New device codes start approved (sign-in fixtures).
  void SetAutoApprove(bool on);
  // Moves every pending device code (or one code) to the state.
  void SetDeviceState(DeviceState s, const std::string& deviceCode = "");
  void ApproveDevice(const std::string& deviceCode = "") { SetDeviceState(DeviceState::kApproved, deviceCode); }
  // Codes handed out so far, newest last.
  std::vector<std::string> DeviceCodes() const;
  // Waits (bounded) until device-token polls have been answered "pending" n times in all: a code
  // approved after that was seen waiting by the poller.
  bool WaitForPendingPolls(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) const;
  // Mints a token pair the double accepts, as if a sign-in had happened.
  IssuedTokens IssueTokens();
  // Every refresh token minted so far is refused from now on.
  void RevokeRefreshTokens();
  // Authenticated routes (all but the device and refresh routes) answer 401 without a valid,
  // unexpired access token. On by default.
  void SetRequireAuth(bool on);
  bool AccessTokenValid(const std::string& token) const;
  // The access token of the newest pair minted.
  std::string LatestAccessToken() const;

  // A JWT-shaped token: base64url header and payload {"sub", "exp", "iat", "type"} and a random
  // signature (nobody checks it).
  static std::string MakeJWT(const std::string& sub, SysTime exp, const std::string& type, SysTime iat = SysTime());

  // --- Records.
  std::vector<Request> Requests() const;
  std::vector<Request> Requests(std::string_view method, std::string_view pattern) const;
  size_t Count(std::string_view method, std::string_view pattern) const;
  bool WaitForCount(std::string_view method, std::string_view pattern, size_t n,
                    std::chrono::milliseconds bound = std::chrono::seconds(5)) const;
  void ClearRequests();

  struct Impl;

 private:
  friend struct Impl;
  Reply Dispatch(const Request& req);  // records and answers one request
  Reply BuiltIn(const Request& req);
  Reply Control(const Request& req);
  SysTime Now() const;
  IssuedTokens IssueLocked();

  struct Route_ {
    std::string method, pattern;
    Handler handler;
  };
  struct Device {
    std::string code;
    DeviceState state = DeviceState::kPending;
  };

  Options opts_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;
  std::vector<std::pair<std::pair<std::string, std::string>, std::deque<Reply>>> queued_;
  std::vector<Route_> routes_;
  std::vector<Device> devices_;
  std::map<std::string, SysTime> access_, refresh_;  // token -> expiry
  std::string latest_access_;
  UserInfo user_;
  std::chrono::seconds access_ttl_{15 * 60}, refresh_ttl_{30 * 24 * 3600};
  bool auto_approve_ = false, require_auth_ = true, down_ = false;
  size_t pending_polls_ = 0;
  uint64_t counter_ = 0;
  std::unique_ptr<Impl> impl_;
};

// True when path matches pattern segment by segment ("*" matches any one segment).
bool PathMatches(std::string_view pattern, std::string_view path);

}  // namespace cw::backend
