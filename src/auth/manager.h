#pragma once
// Sign-in state: the tokens of the signed-in user, kept in "auth.json" (0600, in a 0700
// directory), handed to the backend client as its TokenProvider, refreshed shortly before they
// expire — on demand and on a schedule driven by the injected Clock.
//
// Thread-safe. mu_ (reader/writer) guards state_, refresh_fn_ and listener_; it is never held
// while the refresh function runs, while files are written or while the listener is called.
// save_mu_ serialises writes of the file so the newest state is the one left on disk;
// refresh_mu_ lets one refresh run at a time (callers that find the token already renewed by
// another return at once); loop_mu_ guards the refresher thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "api/client.h"
#include "api/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fileutil.h"
#include "base/life_guard.h"
#include "base/task.h"

namespace cw::auth {

// Contents of the auth file.
struct AuthState {
  std::string AccessToken;
  std::string RefreshToken;
  SysTime RefreshTokenExpiresAt{};
  std::optional<api::User> User;
};

// Calls the backend with a refresh token (wired to Client::DoRefreshTokens).
using RefreshFunc = std::function<Expected<api::AuthTokens>(const std::string& refreshToken)>;

class AuthEventListener {
 public:
  virtual ~AuthEventListener() = default;
  virtual void OnAuthLost(const std::string& reason) = 0;
  virtual void OnAuthRestored() = 0;
  virtual void OnTokenRefreshed() = 0;
};

// Errors callers compare against (Error::Is).
const Error& ErrNotAuthenticated();     // "not authenticated"
const Error& ErrSessionExpiringSoon();  // "session expiring soon"

// The access token is refreshed when less than this is left.
inline constexpr Duration kRefreshMargin = std::chrono::seconds(60);
// An interview needs the refresh token to last at least this long.
inline constexpr Duration kInterviewMinValidity = std::chrono::hours(24);

class Manager : public api::TokenProvider {
 public:
  // file: the auth file. clock: time for expiry checks and the refresher (outlives the manager).
  explicit Manager(fs::path file, Clock& clock = SystemClock());
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const fs::path& File() const { return file_; }

  Error Load();
  Error Save();
  Error Clear();
  Error ClearTokens() override { return Clear(); }

  bool IsAuthenticated() const;
  std::string GetAccessToken() override;
  std::string GetRefreshToken() override;
  std::optional<api::User> GetUser() const;
  std::optional<AuthState> State() const;

  Error SetTokens(const api::AuthTokens& tokens);
  // Like SetTokens, but tokens without a user keep the current one.
  Error RefreshTokens(const api::AuthTokens& tokens) override;

  bool RefreshTokenExpiresWithin(Duration d) const;
  Error ValidateForInterview() const;
  Error EnsureValidToken() override;

  void SetRefreshFunc(RefreshFunc fn);
  // Not owned; must stay valid until replaced or the manager is gone.
  void SetListener(AuthEventListener* l);
  AuthEventListener* GetListener() const;

  // Starts the scheduled refresher, ending a loop already running.
  void StartRefreshSchedule();
  void StopRefreshSchedule();
  bool RefreshScheduleRunning() const;
  // How long the refresher waits before its next check (0 means "use the 30 s fallback").
  Duration NextRefreshDelay() const;

 private:
  Error tryRefresh(const std::string& seenAccessToken);
  void validateOnLoad();
  void storeTokens(const api::AuthTokens& tokens, bool keepUser);
  void scheduleRefreshLocked(uint64_t gen);
  void refreshOnce(uint64_t gen);

  const fs::path file_;
  Clock& clock_;

  mutable std::shared_mutex mu_;
  std::optional<AuthState> state_;
  RefreshFunc refresh_fn_;
  AuthEventListener* listener_ = nullptr;

  std::mutex save_mu_;
  std::mutex refresh_mu_;

  // The proactive refresh: a clock timer, then a task. loop_gen_ tells a task whether the
  // schedule it belongs to still stands. Never held while a refresh or a listener runs.
  mutable std::mutex loop_mu_;
  bool loop_running_ = false;
  uint64_t loop_gen_ = 0;
  std::unique_ptr<Timer> refresh_timer_;
  TaskGroup refresh_tasks_;
  std::shared_ptr<LifeGuard<Manager>> alive_ = LifeGuard<Manager>::For(this);
};

// The manager of the user's "~/.cuewise/auth.json".
Expected<std::unique_ptr<Manager>> NewManager(Clock& clock = SystemClock());

}  // namespace cw::auth
