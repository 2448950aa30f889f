/*
 * Keeps the signed-in user's tokens in memory and in a JSON file, and renews the access token
 * through an injected refresh function, both on demand and on a timer. Load reads the file into
 * state_ and drops a session whose refresh token has already expired. SetTokens and RefreshTokens
 * store new tokens and then Save them. EnsureValidToken and the scheduled refreshOnce both renew
 * through tryRefresh. The schedule is a chain: a Clock timer queues refreshOnce on the task group,
 * which arms the next timer under loop_mu_ only while its generation still matches.
 */
#include "auth/manager.h"

#include "auth/jwt.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "base/log.h"
#include "base/printer.h"
#include "base/task.h"
#include "base/timefmt.h"

namespace cw::auth {

namespace {

// Used when the refresh token's expiry cannot be read: the session is then assumed to last 30 days
// from the moment it is stored.
constexpr Duration kDefaultRefreshValidity = std::chrono::hours(24 * 30);
constexpr Duration kFallbackDelay = std::chrono::seconds(30);

// Every log record starts with component=auth, followed by the caller's attributes in their order.
std::vector<LogAttr> Attrs(std::vector<LogAttr> extra = {}) {
  std::vector<LogAttr> a{{"component", "auth"}};
  for (auto& e : extra) a.push_back(std::move(e));
  return a;
}

OJson StateToJson(const AuthState& s) {
  OJson j;
  j["access_token"] = s.AccessToken;
  j["refresh_token"] = s.RefreshToken;
  // The time is stored as RFC 3339 text, which StateFromJson reads back with ParseRFC3339.
  j["refresh_token_expires_at"] = FormatRFC3339Nano(s.RefreshTokenExpiresAt);
  if (s.User) {
    OJson u;
    u["id"] = s.User->ID;
    u["email"] = s.User->Email;
    // An empty role is left out of the file instead of being written as an empty string.
    if (!s.User->Role.empty()) u["role"] = s.User->Role;
    j["user"] = u;
  } else {
    j["user"] = nullptr;
  }
  return j;
}

Expected<AuthState> StateFromJson(const Json& j) {
  if (!j.is_object()) return Fail(NewError("auth state is not a JSON object"));
  AuthState s;
  s.AccessToken = api::JsonStr(j, "access_token");
  s.RefreshToken = api::JsonStr(j, "refresh_token");
  std::string exp = api::JsonStr(j, "refresh_token_expires_at");
  // A missing or empty expiry keeps the default time point. One that is present but unparsable
  // fails the whole load.
  if (!exp.empty()) {
    auto t = ParseRFC3339(exp);
    if (!t) return Fail(t.error());
    s.RefreshTokenExpiresAt = *t;
  }
  // A user that is absent or not an object leaves User empty rather than failing.
  if (auto it = j.find("user"); it != j.end() && it->is_object()) s.User = api::UserFromJson(*it);
  return s;
}

}  // namespace

const Error& ErrNotAuthenticated() {
  // Built once on first call and returned by reference, so every caller gets the same Error
  // object.
  static const Error e = NewError("not authenticated");
  return e;
}

const Error& ErrSessionExpiringSoon() {
  static const Error e = NewError("session expiring soon");
  return e;
}

Manager::Manager(fs::path file, Clock& clock) : file_(std::move(file)), clock_(clock) {}

Manager::~Manager() {
  alive_->Reset();  // a timer firing right now sees the manager gone
  StopRefreshSchedule();
  refresh_tasks_.Shutdown();  // a refresh already under way finishes first
}

Expected<std::unique_ptr<Manager>> NewManager(Clock& clock) {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  return std::make_unique<Manager>(*home / ".cuewise" / "auth.json", clock);
}

// --- File --------------------------------------------------------------------------------------

Error Manager::Load() {
  auto data = ReadFile(file_);
  if (!data) {
    // A missing file means no one has signed in yet. This is not an error, and state_ is left as
    // it was.
    if (IsNotExist(data.error())) return {};
    return Errorf("failed to read auth file: %w", data.error());
  }
  auto j = ParseJson(*data);
  if (!j) return Errorf("failed to parse auth file: %w", j.error());
  auto st = StateFromJson(*j);
  if (!st) return Errorf("failed to parse auth file: %w", st.error());
  {
    std::unique_lock lk(mu_);
    state_ = std::move(*st);
  }
  // Called after the unique lock is released, because it takes mu_ again itself and may call the
  // listener.
  validateOnLoad();
  return {};
}

void Manager::validateOnLoad() {
  std::string access, refresh;
  AuthEventListener* l;
  {
    std::shared_lock lk(mu_);
    if (!state_) return;
    access = state_->AccessToken;
    refresh = state_->RefreshToken;
    l = listener_;
  }
  SysTime now = clock_.Now();
  // Only a readable exp in the past clears the state. A refresh token whose expiry cannot be read
  // is kept.
  if (auto rexp = ExtractJWTExpiry(refresh); rexp && *rexp < now) {
    Println("[DEBUG] Refresh token expired on startup, clearing auth");
    {
      std::unique_lock lk(mu_);
      state_.reset();
    }
    // The file stays until the next save or clear: nothing is lost by keeping it.
    if (l) l->OnAuthLost("session_expired");
    return;
  }
  if (auto aexp = ExtractJWTExpiry(access); aexp && *aexp < now)
    Println("[DEBUG] Access token expired on startup, will refresh on next API call");
}

Error Manager::Save() {
  // save_mu_ is held from the snapshot through the write. Two concurrent saves therefore write in
  // the order of their snapshots, and the newer state is the one left on disk.
  std::lock_guard save(save_mu_);
  std::optional<AuthState> snap;
  {
    std::shared_lock lk(mu_);
    snap = state_;
  }
  // No state means signed out, so the file is removed. std::filesystem::remove does not report an
  // already absent file as an error.
  if (!snap) {
    std::error_code ec;
    fs::remove(file_, ec);
    if (ec) return Errorf("failed to remove auth file: %w", NewError(ec.message()));
    return {};
  }
  if (Error e = MakeDirs(file_.parent_path(), 0700)) return Errorf("failed to create auth directory: %w", e);
  std::string text;
  try {
    text = StateToJson(*snap).dump(2);
  } catch (const std::exception& ex) {  // invalid UTF-8 in a value
    return Errorf("failed to serialize auth state: %w", NewError(ex.what()));
  }
  if (Error e = WriteFileAtomic(file_, text, 0600)) return Errorf("failed to write auth file: %w", e);
  return {};
}

Error Manager::Clear() {
  {
    std::unique_lock lk(mu_);
    state_.reset();
  }
  return Save();
}

// --- State -------------------------------------------------------------------------------------

bool Manager::IsAuthenticated() const {
  std::shared_lock lk(mu_);
  return state_ && !state_->AccessToken.empty();
}

std::string Manager::GetAccessToken() {
  std::shared_lock lk(mu_);
  return state_ ? state_->AccessToken : std::string();
}

std::string Manager::GetRefreshToken() {
  std::shared_lock lk(mu_);
  return state_ ? state_->RefreshToken : std::string();
}

std::optional<api::User> Manager::GetUser() const {
  std::shared_lock lk(mu_);
  return state_ ? state_->User : std::nullopt;
}

std::optional<AuthState> Manager::State() const {
  std::shared_lock lk(mu_);
  return state_;
}

void Manager::storeTokens(const api::AuthTokens& tokens, bool keepUser) {
  AuthState s;
  s.AccessToken = tokens.AccessToken;
  s.RefreshToken = tokens.RefreshToken;
  auto rexp = ExtractJWTExpiry(tokens.RefreshToken);
  // When the refresh token carries no readable exp, its expiry is taken as now plus 30 days.
  s.RefreshTokenExpiresAt = rexp ? *rexp : clock_.Now() + kDefaultRefreshValidity;
  s.User = tokens.User;
  std::unique_lock lk(mu_);
  // On the refresh path the previous user is carried over when the backend answered without one.
  // SetTokens replaces the user outright.
  if (keepUser && !s.User && state_) s.User = state_->User;
  state_ = std::move(s);
}

Error Manager::SetTokens(const api::AuthTokens& tokens) {
  storeTokens(tokens, false);
  return Save();
}

Error Manager::RefreshTokens(const api::AuthTokens& tokens) {
  storeTokens(tokens, true);
  return Save();
}

bool Manager::RefreshTokenExpiresWithin(Duration d) const {
  std::shared_lock lk(mu_);
  // No state counts as already expiring, so ValidateForInterview and other callers treat a
  // signed-out manager as lacking time.
  if (!state_) return true;
  // Compared, not subtracted: the stored time comes from a file and may be anything.
  return state_->RefreshTokenExpiresAt < clock_.Now() + d;
}

Error Manager::ValidateForInterview() const {
  if (!IsAuthenticated()) return ErrNotAuthenticated();
  if (RefreshTokenExpiresWithin(kInterviewMinValidity)) return ErrSessionExpiringSoon();
  return {};
}

void Manager::SetRefreshFunc(RefreshFunc fn) {
  std::unique_lock lk(mu_);
  refresh_fn_ = std::move(fn);
}

void Manager::SetListener(AuthEventListener* l) {
  std::unique_lock lk(mu_);
  listener_ = l;
}

AuthEventListener* Manager::GetListener() const {
  std::shared_lock lk(mu_);
  return listener_;
}

// --- Refresh -----------------------------------------------------------------------------------

Error Manager::EnsureValidToken() {
  std::string access;
  {
    std::shared_lock lk(mu_);
    if (!state_ || state_->AccessToken.empty()) return ErrNotAuthenticated();
    access = state_->AccessToken;
  }
  auto exp = ExtractJWTExpiry(access);
  // Refreshes when exp is unreadable or less than kRefreshMargin remains: with 45 s left it
  // refreshes, with 90 s left it does not. The token seen here is passed on so tryRefresh can tell
  // whether another caller renewed it meanwhile.
  if (!exp || *exp - clock_.Now() < kRefreshMargin) return tryRefresh(access);
  return {};
}

Error Manager::tryRefresh(const std::string& seenAccessToken) {
  // One refresh at a time: a caller that waited here while another renewed the token finds it
  // fresh and does not spend the refresh token a second time.
  std::lock_guard one(refresh_mu_);
  RefreshFunc fn;
  std::string access, refresh;
  {
    std::shared_lock lk(mu_);
    fn = refresh_fn_;
    if (state_) {
      access = state_->AccessToken;
      refresh = state_->RefreshToken;
    }
  }
  // If the access token now differs from the one the caller saw, another refresh finished while
  // this caller waited for refresh_mu_. When that new token has at least the margin left, nothing
  // more is done.
  if (!access.empty() && access != seenAccessToken) {
    auto exp = ExtractJWTExpiry(access);
    if (exp && *exp - clock_.Now() >= kRefreshMargin) return {};
  }
  if (!fn) return NewError("no refresh function configured");
  // Without a refresh token the session cannot be renewed, so the state and file are cleared.
  if (refresh.empty()) {
    Clear();
    return ErrNotAuthenticated();
  }
  // An expired refresh token is not sent to the backend, and the stored state is kept.
  if (auto rexp = ExtractJWTExpiry(refresh); rexp && *rexp < clock_.Now()) return ErrNotAuthenticated();

  auto tokens = fn(refresh);
  if (tokens) return RefreshTokens(*tokens);
  // Failures that api::IsTransient accepts keep the tokens so that a later attempt can still
  // succeed. Any other failure clears the session.
  if (api::IsTransient(tokens.error())) return Errorf("token refresh failed (transient): %w", tokens.error());
  Clear();
  return Errorf("token refresh failed: %w", tokens.error());
}

Duration Manager::NextRefreshDelay() const {
  std::string access;
  {
    std::shared_lock lk(mu_);
    if (!state_ || state_->AccessToken.empty()) return Duration::zero();
    access = state_->AccessToken;
  }
  auto exp = ExtractJWTExpiry(access);
  // An access token whose expiry cannot be read is checked again in one minute.
  if (!exp) return std::chrono::seconds(60);
  Duration left = *exp - clock_.Now();
  if (left <= Duration::zero()) return Duration::zero();
  // 80 % of the time left, rounded down, without overflowing for far-off expiries.
  int64_t c = left.count();
  // The count is split into tens so that c * 8 cannot overflow. For example, c = 1234 gives 123 *
  // 8 + 4 * 8 / 10 = 984 + 3 = 987, which is 80 % of 1234 rounded down.
  return Duration(c / 10 * 8 + c % 10 * 8 / 10);
}

// Arms the timer of the next proactive refresh; the refresh itself runs on the pool, so no
// thread waits for it. loop_mu_ held.
void Manager::scheduleRefreshLocked(uint64_t gen) {
  Duration d = NextRefreshDelay();
  // Zero covers no token and an expired access token; the timer then retries after the 30 s
  // fallback.
  if (d <= Duration::zero()) d = kFallbackDelay;
  LogDebug("next token refresh scheduled", Attrs({{"delay", d}}));
  // The callback captures alive_ and the generation, never this. A timer that fires after the
  // destructor's Reset reaches no manager.
  refresh_timer_ = clock_.AfterFunc(d, [g = alive_, gen] {
    g->With([gen](Manager& m) { m.refresh_tasks_.Go("token-refresher", [&m, gen] { m.refreshOnce(gen); }); });
  });
}

void Manager::refreshOnce(uint64_t gen) {
  {
    std::lock_guard lk(loop_mu_);
    if (gen != loop_gen_ || !loop_running_) return;  // stopped or restarted meanwhile
  }
  // Runs without loop_mu_, so a listener that calls StopRefreshSchedule or StartRefreshSchedule
  // can take that lock.
  Error e = EnsureValidToken();
  AuthEventListener* l = GetListener();
  if (e) {
    LogError("proactive token refresh failed", Attrs({{"err", e}}));
    // Any failure, including a transient one or a missing refresh function, is reported to the
    // listener as a lost session.
    if (l) l->OnAuthLost("refresh_failed");
  } else {
    LogInfo("proactive token refresh succeeded", Attrs());
    if (l) l->OnTokenRefreshed();
  }
  // A listener that signed out stopped the schedule; otherwise the next one is armed.
  std::lock_guard lk(loop_mu_);
  if (gen == loop_gen_ && loop_running_) scheduleRefreshLocked(gen);
}

void Manager::StartRefreshSchedule() {
  std::unique_ptr<Timer> old;
  {
    std::lock_guard lk(loop_mu_);
    // The old timer is taken out under the lock and stopped after it is released. The new
    // generation makes any task the old timer already queued return without acting.
    old = std::move(refresh_timer_);
    loop_running_ = true;
    scheduleRefreshLocked(++loop_gen_);
  }
  if (old) old->Stop();
}

void Manager::StopRefreshSchedule() {
  std::unique_ptr<Timer> old;
  {
    std::lock_guard lk(loop_mu_);
    old = std::move(refresh_timer_);
    loop_running_ = false;
    // Bumping the generation makes a refreshOnce that is already queued or running skip its check,
    // or skip arming the next timer.
    ++loop_gen_;
  }
  if (old) old->Stop();
}

bool Manager::RefreshScheduleRunning() const {
  std::lock_guard lk(loop_mu_);
  return loop_running_;
}

}  // namespace cw::auth
