// The backend double: Beast and Asio stay in this one translation unit.
#include "backend_double.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <list>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "base/json_parse.h"

namespace cw::backend {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Compares byte by byte with std::tolower, so ASCII letters in header names fold; the unsigned
// char casts keep bytes above 127 from reaching tolower as negative values. Strings of different
// lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Encodes with the URL-safe alphabet and no '=' padding, as JWT segments use. Each full 3-byte
// group becomes 4 characters; 1 leftover byte gives 2 more and 2 leftover bytes give 3. For "ab"
// the loop is skipped, v is 0x616200 and the output is "YWI".
std::string Base64URL(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  // Here i is the start of the leftover bytes, of which there are 0, 1 or 2; with none left
  // neither branch runs.
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
  }
  return out;
}

// Connection threads call this at the same time, so the one generator is seeded once and guarded
// by a mutex. Each output byte is the low 8 bits of one 64-bit draw.
std::string RandomBytes(size_t n) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Gives whole seconds since the epoch, truncated toward zero; a default SysTime() gives 0.
int64_t Unix(SysTime t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Splits on every '/', keeping empty segments: "/a/b" gives "", "a", "b"; "/a/" gives "", "a", "";
// and "" gives one empty segment. The loop runs while i <= size so that a trailing slash still
// yields its empty last segment.
std::vector<std::string_view> Segments(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Returns "" when j is not an object, lacks k, or holds a non-string there.
std::string Str(const Json& j, const char* k) {
  auto it = j.is_object() ? j.find(k) : j.end();
  return j.is_object() && it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Turns one script reply object into a Reply. Only the first present key among "data", "error",
// "body" and "success" shapes the body, in that order; with none of them the body stays empty. A
// string "body" is sent verbatim and any other value is serialized. Any exception from these typed
// lookups is left to the catch in LoadScript.
Reply ReplyFromJson(const Json& j) {
  Reply r;
  r.status = j.value("status", 200);
  if (j.contains("data")) {
    r.body = Json{{"success", true}, {"data", j["data"]}}.dump();
  } else if (j.contains("error")) {
    r.body = Json{{"success", false}, {"error", j["error"]}}.dump();
  } else if (j.contains("body")) {
    r.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  } else if (j.contains("success")) {
    r.body = Json{{"success", j["success"]}}.dump();
  }
  r.delay = std::chrono::milliseconds(j.value("delayMs", 0));
  r.drop = j.value("drop", false);
  return r;
}

}  // namespace

bool PathMatches(std::string_view pattern, std::string_view path) {
  auto a = Segments(pattern), b = Segments(path);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != "*" && a[i] != b[i]) return false;
  return true;
}

// Scans in arrival order, so when a header repeats, the first one wins.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFold(h.first, name)) return true;
  return false;
}

// The "Bearer " prefix is matched case-sensitively, and substr(7) skips exactly its seven
// characters; any other scheme yields "".
std::string Request::Bearer() const {
  std::string a = Header("Authorization");
  return a.starts_with("Bearer ") ? a.substr(7) : std::string();
}

// dataJson is spliced in unchecked, so the caller must pass valid JSON text.
Reply Reply::Data(std::string dataJson) { return Reply{200, "{\"success\":true,\"data\":" + dataJson + "}"}; }
Reply Reply::Ok() { return Reply{200, "{\"success\":true}"}; }
Reply Reply::Error(int status, std::string code, std::string message) {
  // Builds the body through Json so that code and message are escaped.
  return Reply{status, Json{{"success", false}, {"error", {{"code", code}, {"message", message}}}}.dump()};
}
Reply Reply::Raw(int status, std::string body) { return Reply{status, std::move(body)}; }
// Status and body keep their defaults; Serve closes the connection before they would be used.
Reply Reply::Dropped() {
  Reply r;
  r.drop = true;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Server plumbing: an accept loop polling the listening socket, one thread per connection.

struct BackendDouble::Impl {
  // Nothing here runs io; it only constructs sockets, and every accept, read and write below is a
  // synchronous call on the calling thread.
  explicit Impl(BackendDouble* d) : self(d), acceptor(io) {}
  BackendDouble* self;
  net::io_context io;
  tcp::acceptor acceptor;
  // Set once by Stop; the accept loop and every connection thread read it as their signal to
  // finish.
  std::atomic<bool> stopping{false};
  std::mutex mu;  // guards conns, fds
  struct Conn {
    std::thread t;
    // Set by the connection thread when Serve returns. The accept loop uses it to join and drop
    // finished entries, and Stop uses it to skip their fds.
    std::shared_ptr<std::atomic<bool>> done;
    // The raw handle is kept so that Stop can shut the socket down from another thread, which
    // wakes a Serve blocked in http::read.
    int fd;
  };
  std::list<Conn> conns;
  std::thread accept_thread;

  // The 50 ms poll timeout bounds how long Stop waits for this loop to notice stopping. If
  // readiness turns out to be spurious, the non-blocking accept fails and the error just restarts
  // the loop.
  void AcceptLoop() {
    while (!stopping.load()) {
      pollfd p{acceptor.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      beast::error_code ec;
      tcp::socket sock(io);
      acceptor.accept(sock, ec);
      if (ec) continue;
      // Turns off Nagle so small responses go out at once; a failure here is ignored.
      sock.set_option(tcp::no_delay(true), ec);
      std::lock_guard lk(mu);
      // Finished connections are reaped on each accept, so the list holds finished threads only
      // until the next connection arrives.
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->done->load()) {
          it->t.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      // When Stop began while this socket was being accepted, the socket is closed by its
      // destructor instead of being served.
      if (stopping.load()) break;
      auto done = std::make_shared<std::atomic<bool>>(false);
      int fd = sock.native_handle();
      // The socket moves into the thread, so fd is only a copy of the number. done is shared, so
      // the flag outlives both the thread and the list entry.
      conns.push_back(Conn{std::thread([this, s = std::move(sock), done]() mutable {
                             Serve(std::move(s));
                             done->store(true);
                           }),
                           done, fd});
    }
  }

  // Serves one connection's requests in order until the peer closes, an error occurs, a reply
  // drops, the exchange is not keep-alive, or Stop is called.
  void Serve(tcp::socket sock) {
    beast::flat_buffer buf;
    beast::error_code ec;
    while (!stopping.load()) {
      // A parser handles a single message, so a fresh one is made for each request. buf persists
      // so that bytes the peer already sent stay available for the next request. A body over 16
      // MiB makes the read fail, which ends the connection.
      http::request_parser<http::string_body> parser;
      parser.body_limit(16u << 20);
      http::read(sock, buf, parser, ec);
      if (ec) break;
      auto& hreq = parser.get();
      Request req;
      req.method = std::string(hreq.method_string());
      req.target = std::string(hreq.target());
      // Cuts off the query for matching while target keeps it: "/a?x=1" gives path "/a".
      req.path = req.target.substr(0, req.target.find('?'));
      req.body = hreq.body();
      for (const auto& f : hreq) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      Reply rep = self->Dispatch(req);
      // Sleeps the delay in steps of at most 10 ms so that Stop is noticed mid-delay; a 25 ms
      // delay sleeps 10, 10 and 5.
      for (auto waited = std::chrono::milliseconds(0); waited < rep.delay && !stopping.load();) {
        auto step = std::min(rep.delay - waited, std::chrono::milliseconds(10));
        std::this_thread::sleep_for(step);
        waited += step;
      }
      // Breaking here sends nothing and falls through to shutdown and close, which is what a
      // dropped or down reply looks like to the client.
      if (rep.drop || stopping.load()) break;
      http::response<http::string_body> res;
      res.version(hreq.version());
      res.result(static_cast<unsigned>(rep.status));
      res.set(http::field::content_type, "application/json");
      // Mirrors the request's keep-alive; prepare_payload then sets Content-Length from the body.
      res.keep_alive(hreq.keep_alive());
      res.body() = rep.body;
      res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
};

BackendDouble::BackendDouble() : BackendDouble(Options{}) {}

// Binds to loopback only. Port 0 lets the system pick, so port_ is read back from the bound
// endpoint. Any failure in open, reuse_address, bind or listen throws before the accept thread
// exists.
BackendDouble::BackendDouble(Options opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>(this)) {
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(opts_.port));
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("backend double: cannot listen: " + ec.message());
  // Non-blocking, so accept returns an error instead of hanging when poll reported readiness but
  // no connection is waiting.
  impl_->acceptor.non_blocking(true, ec);
  port_ = impl_->acceptor.local_endpoint().port();
  // Started last, after port_ is set and the acceptor is listening.
  impl_->accept_thread = std::thread([this] { impl_->AcceptLoop(); });
}

// Stop returns at once when it has already run.
BackendDouble::~BackendDouble() { Stop(); }

std::string BackendDouble::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void BackendDouble::Stop() {
  // exchange lets only the first call do the work. The accept thread is joined before the list is
  // taken, so no connection can be added afterwards. Live connections get ::shutdown to wake their
  // blocked reads. Finished ones are skipped because their socket is already closed and its fd
  // number may have been reused. The threads are joined after the lock is released.
  if (impl_->stopping.exchange(true)) return;
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  std::list<Impl::Conn> conns;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& c : impl_->conns)
      if (!c.done->load()) ::shutdown(c.fd, SHUT_RDWR);
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) c.t.join();
}

// This clock decides every minted expiry and every expiry check.
SysTime BackendDouble::Now() const { return opts_.now ? opts_.now() : std::chrono::system_clock::now(); }

// ---------------------------------------------------------------------------------------------
// Scripting and state.

void BackendDouble::Enqueue(std::string method, std::string pattern, Reply r) {
  std::lock_guard lk(mu_);
  for (auto& [key, q] : queued_)
    if (key.first == method && key.second == pattern) {
      q.push_back(std::move(r));
      return;
    }
  queued_.push_back({{std::move(method), std::move(pattern)}, std::deque<Reply>{std::move(r)}});
}

void BackendDouble::Route(std::string method, std::string pattern, Handler h) {
  std::lock_guard lk(mu_);
  // Replaces any route with the same method and pattern. The new one goes last, and because
  // Dispatch takes the last matching route, it also wins over earlier overlapping patterns.
  std::erase_if(routes_, [&](const Route_& r) { return r.method == method && r.pattern == pattern; });
  routes_.push_back(Route_{std::move(method), std::move(pattern), std::move(h)});
}

void BackendDouble::Reset() {
  // Leaves requests_, user_, the TTLs, auto-approve, require-auth, pending_polls_ and counter_ as
  // they are; of the flags, only down_ is reset.
  std::lock_guard lk(mu_);
  queued_.clear();
  routes_.clear();
  devices_.clear();
  access_.clear();
  refresh_.clear();
  latest_access_.clear();
  down_ = false;
}

void BackendDouble::SetDown(bool down) {
  std::lock_guard lk(mu_);
  down_ = down;
}

void BackendDouble::SetUser(UserInfo u) {
  std::lock_guard lk(mu_);
  user_ = std::move(u);
}
UserInfo BackendDouble::User() const {
  std::lock_guard lk(mu_);
  return user_;
}
void BackendDouble::SetAccessTTL(std::chrono::seconds ttl) {
  std::lock_guard lk(mu_);
  access_ttl_ = ttl;
}
void BackendDouble::SetRefreshTTL(std::chrono::seconds ttl) {
  std::lock_guard lk(mu_);
  refresh_ttl_ = ttl;
}
void BackendDouble::SetAutoApprove(bool on) {
  std::lock_guard lk(mu_);
  auto_approve_ = on;
}
void BackendDouble::SetRequireAuth(bool on) {
  std::lock_guard lk(mu_);
  require_auth_ = on;
}

void BackendDouble::SetDeviceState(DeviceState s, const std::string& deviceCode) {
  std::lock_guard lk(mu_);
  // With an empty code, every pending device moves. With a code, only that device moves, whatever
  // its state, and an unknown code changes nothing.
  for (auto& d : devices_)
    if (deviceCode.empty() ? d.state == DeviceState::kPending : d.code == deviceCode) d.state = s;
}

std::vector<std::string> BackendDouble::DeviceCodes() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& d : devices_) out.push_back(d.code);
  return out;
}

// The header is fixed and the signature is 32 random bytes (43 characters), so two calls with
// identical claims still give different tokens. With the default iat, the "iat" claim is 0.
std::string BackendDouble::MakeJWT(const std::string& sub, SysTime exp, const std::string& type, SysTime iat) {
  Json payload = {{"sub", sub}, {"exp", Unix(exp)}, {"iat", Unix(iat)}, {"type", type}};
  return Base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URL(payload.dump()) + "." +
         Base64URL(RandomBytes(32));
}

// The caller must hold mu_. Both tokens share one now. Earlier tokens are not removed, so each
// stays accepted until it expires or Reset clears it.
IssuedTokens BackendDouble::IssueLocked() {
  SysTime now = Now();
  IssuedTokens t;
  t.accessExpiresAt = now + access_ttl_;
  t.refreshExpiresAt = now + refresh_ttl_;
  t.accessToken = MakeJWT(user_.id, t.accessExpiresAt, "access", now);
  t.refreshToken = MakeJWT(user_.id, t.refreshExpiresAt, "refresh", now);
  access_[t.accessToken] = t.accessExpiresAt;
  refresh_[t.refreshToken] = t.refreshExpiresAt;
  latest_access_ = t.accessToken;
  return t;
}

IssuedTokens BackendDouble::IssueTokens() {
  std::lock_guard lk(mu_);
  return IssueLocked();
}

void BackendDouble::RevokeRefreshTokens() {
  std::lock_guard lk(mu_);
  refresh_.clear();
}

bool BackendDouble::AccessTokenValid(const std::string& token) const {
  std::lock_guard lk(mu_);
  auto it = access_.find(token);
  // A token is valid only while its expiry is strictly later than Now(); at the expiry instant it
  // is refused.
  return it != access_.end() && it->second > Now();
}

std::string BackendDouble::LatestAccessToken() const {
  std::lock_guard lk(mu_);
  return latest_access_;
}

// ---------------------------------------------------------------------------------------------
// Records.

std::vector<Request> BackendDouble::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<Request> BackendDouble::Requests(std::string_view method, std::string_view pattern) const {
  std::lock_guard lk(mu_);
  std::vector<Request> out;
  // Compares the method exactly and case-sensitively, and the path through PathMatches; copies are
  // returned in arrival order.
  for (auto& r : requests_)
    if (r.method == method && PathMatches(pattern, r.path)) out.push_back(r);
  return out;
}

size_t BackendDouble::Count(std::string_view method, std::string_view pattern) const {
  return Requests(method, pattern).size();
}

bool BackendDouble::WaitForCount(std::string_view method, std::string_view pattern, size_t n,
                                 std::chrono::milliseconds bound) const {
  // Dispatch notifies cv_ after recording each request, so the predicate recounts on every
  // arrival; on timeout the predicate's last value is returned. Control requests are never
  // recorded, so they never count.
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] {
    size_t c = 0;
    for (auto& r : requests_)
      if (r.method == method && PathMatches(pattern, r.path)) ++c;
    return c >= n;
  });
}

bool BackendDouble::WaitForPendingPolls(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  // pending_polls_ is cumulative across all codes and never decreases here.
  return cv_.wait_for(lk, bound, [&] { return pending_polls_ >= n; });
}

void BackendDouble::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

// ---------------------------------------------------------------------------------------------
// Answering.

Reply BackendDouble::Dispatch(const Request& req) {
  // Control routes return before recording, so they never appear in Requests and ignore down,
  // scripts and auth.
  if (opts_.control && req.path.starts_with("/__double/")) return Control(req);
  Handler custom;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    cv_.notify_all();
    // Order matters: a request is recorded even while the double is down, and one-shot replies are
    // served before the auth check, so a queued reply needs no token.
    if (down_) return Reply::Dropped();
    // The first key in insertion order that matches and still has replies wins; an emptied queue
    // lets later keys or the normal path answer.
    for (auto& [key, q] : queued_)
      if (key.first == req.method && PathMatches(key.second, req.path) && !q.empty()) {
        Reply r = std::move(q.front());
        q.pop_front();
        return r;
      }
    // These open paths are matched exactly, for any method.
    bool open = req.path == "/auth/device" || req.path == "/auth/device/token" || req.path == "/auth/refresh";
    if (!open && require_auth_) {
      auto it = access_.find(req.Bearer());
      if (it == access_.end() || it->second <= Now())
        return Reply::Error(401, "UNAUTHORIZED", "Invalid or expired token");
    }
    // There is no break, so the last matching route wins. The handler is copied so that it can run
    // after the lock is released.
    for (auto& r : routes_)
      if (r.method == req.method && PathMatches(r.pattern, req.path)) custom = r.handler;
  }
  // Custom handlers run without the lock: they may block or call back into the double.
  if (custom) return custom(req);
  return BuiltIn(req);
}

Reply BackendDouble::BuiltIn(const Request& req) {
  // An empty or unparsable body is treated as an empty object, so missing fields read as ""
  // through Str.
  auto body = ParseJson(req.body.empty() ? "{}" : req.body);
  Json in = body ? *body : Json::object();
  // The whole built-in answer runs under mu_, so it calls IssueLocked rather than IssueTokens,
  // which would lock mu_ again.
  std::lock_guard lk(mu_);
  auto userJson = [&] { return Json{{"id", user_.id}, {"email", user_.email}, {"role", user_.role}}; };
  auto tokensJson = [&](const IssuedTokens& t) {
    return Json{{"accessToken", t.accessToken},
                {"refreshToken", t.refreshToken},
                {"expiresIn", std::chrono::duration_cast<std::chrono::seconds>(access_ttl_).count()},
                {"user", userJson()}};
  };
  if (req.method == "POST" && req.path == "/auth/device") {
    // counter_ keeps codes unique and numbers the user codes: the first device gets
    // "device-code-1-" plus 8 random characters, and user code "CWTS-1001".
    ++counter_;
    Device d{"device-code-" + std::to_string(counter_) + "-" + Base64URL(RandomBytes(6)),
             auto_approve_ ? DeviceState::kApproved : DeviceState::kPending};
    devices_.push_back(d);
    Json data = {{"deviceCode", d.code},
                 {"userCode", "CWTS-" + std::to_string(1000 + counter_)},
                 {"verificationUrl", URL() + "/device"},
                 {"expiresIn", 1800},
                 {"interval", 5}};
    return Reply::Data(data.dump());
  }
  if (req.method == "POST" && req.path == "/auth/device/token") {
    std::string code = Str(in, "deviceCode");
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.code == code; });
    if (it == devices_.end()) return Reply::Error(400, "INVALID_DEVICE_CODE", "Invalid device code");
    switch (it->state) {
      case DeviceState::kPending:
        // Counts each pending poll and wakes WaitForPendingPolls.
        ++pending_polls_;
        cv_.notify_all();
        return Reply::Error(400, "AUTHORIZATION_PENDING", "Authorization pending");
      case DeviceState::kDenied:
        return Reply::Error(403, "FORBIDDEN", "Access denied");
      case DeviceState::kExpired:
        return Reply::Error(400, "EXPIRED_TOKEN", "Device code expired");
      case DeviceState::kApproved:
        break;
    }
    // A second poll with the same code then gets INVALID_DEVICE_CODE.
    devices_.erase(it);  // a code gives tokens once
    return Reply::Data(tokensJson(IssueLocked()).dump());
  }
  if (req.method == "POST" && req.path == "/auth/refresh") {
    // The presented refresh token is not consumed, so it works again until it expires or is
    // revoked.
    auto it = refresh_.find(Str(in, "refreshToken"));
    if (it == refresh_.end() || it->second <= Now()) return Reply::Error(401, "UNAUTHORIZED", "Invalid refresh token");
    return Reply::Data(tokensJson(IssueLocked()).dump());
  }
  if (req.method == "GET" && req.path == "/auth/me") return Reply::Data(userJson().dump());
  if (req.method == "POST" && req.path == "/auth/logout") {
    // Only the bearer's access token is forgotten; refresh tokens stay usable.
    access_.erase(req.Bearer());
    return Reply::Ok();
  }
  return Reply::Error(404, "NOT_FOUND", "Not found");
}

Error BackendDouble::LoadScript(std::string_view text) {
  // Settings go through the public setters, each taking mu_ on its own, so no lock is held here.
  // Routes are applied as they are read, so when a pathless route returns an error, the earlier
  // routes are already loaded.
  auto parsed = ParseJson(text);
  if (!parsed) return parsed.error();
  const Json& j = *parsed;
  if (!j.is_object()) return NewError("script is not a JSON object");
  try {
    if (auto c = j.find("config"); c != j.end() && c->is_object()) {
      if (c->contains("accessTtlSeconds")) SetAccessTTL(std::chrono::seconds((*c)["accessTtlSeconds"].get<int64_t>()));
      if (c->contains("refreshTtlSeconds"))
        SetRefreshTTL(std::chrono::seconds((*c)["refreshTtlSeconds"].get<int64_t>()));
      if (c->contains("autoApprove")) SetAutoApprove((*c)["autoApprove"].get<bool>());
      if (c->contains("requireAuth")) SetRequireAuth((*c)["requireAuth"].get<bool>());
      if (c->contains("down")) SetDown((*c)["down"].get<bool>());
      if (auto u = c->find("user"); u != c->end() && u->is_object()) {
        // Starts from the current user, so absent fields keep their values; a present non-string
        // field becomes "".
        UserInfo ui = User();
        if (u->contains("id")) ui.id = Str(*u, "id");
        if (u->contains("email")) ui.email = Str(*u, "email");
        if (u->contains("role")) ui.role = Str(*u, "role");
        SetUser(ui);
      }
    }
    if (auto rs = j.find("routes"); rs != j.end() && rs->is_array()) {
      for (const auto& r : *rs) {
        // method defaults to GET. A route may carry both "replies" and "always": the replies are
        // served first, then the fixed reply on every later request.
        std::string method = r.value("method", "GET"), path = r.value("path", "");
        if (path.empty()) return NewError("script route without a path");
        if (auto reps = r.find("replies"); reps != r.end() && reps->is_array())
          for (const auto& rep : *reps) Enqueue(method, path, ReplyFromJson(rep));
        if (auto always = r.find("always"); always != r.end() && always->is_object()) {
          Reply fixed = ReplyFromJson(*always);
          // fixed is copied into the handler and copied again on every call, including its delay
          // and drop.
          Route(method, path, [fixed](const Request&) { return fixed; });
        }
      }
    }
  } catch (const std::exception& e) {
    return NewError(std::string("invalid script: ") + e.what());
  }
  return {};
}

Reply BackendDouble::Control(const Request& req) {
  auto body = ParseJson(req.body.empty() ? "{}" : req.body);
  Json in = body && body->is_object() ? *body : Json::object();
  // "/__double/approve" gives "approve". The method is not checked, so any method reaches any
  // control route.
  std::string what = req.path.substr(std::string_view("/__double/").size());
  // Without a deviceCode, or with a non-object body, code is "", and approve, deny and expire act
  // on every pending code.
  std::string code = Str(in, "deviceCode");
  if (what == "approve") SetDeviceState(DeviceState::kApproved, code);
  else if (what == "deny") SetDeviceState(DeviceState::kDenied, code);
  else if (what == "expire") SetDeviceState(DeviceState::kExpired, code);
  else if (what == "reset") Reset();
  else if (what == "revoke") RevokeRefreshTokens();
  else if (what == "clear-requests") ClearRequests();
  else if (what == "script") {
    // Passes the raw body rather than in, so a script that fails to parse comes back as a 400 with
    // the parse error.
    if (Error e = LoadScript(req.body)) return Reply::Error(400, "VALIDATION_ERROR", e.Text());
  } else if (what == "tokens") {
    IssuedTokens t = IssueTokens();
    return Reply::Data(Json{{"accessToken", t.accessToken}, {"refreshToken", t.refreshToken}}.dump());
  } else if (what == "requests") {
    Json list = Json::array();
    // Entries carry target rather than path, and list headers as [name, value] pairs in arrival
    // order.
    for (const auto& r : Requests()) {
      Json h = Json::array();
      for (const auto& [k, v] : r.headers) h.push_back({k, v});
      list.push_back({{"method", r.method}, {"target", r.target}, {"headers", h}, {"body", r.body}});
    }
    return Reply::Data(list.dump());
  } else {
    return Reply::Error(404, "NOT_FOUND", "unknown control route");
  }
  return Reply::Ok();
}

}  // namespace cw::backend
