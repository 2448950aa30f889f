#pragma once
// The managed session on the backend: start, a credential refresh shortly before the
// credentials expire (one retry after 30 s, then "connection_lost"), and finish with up to
// four attempts.
//
// Threads: mu_ guards every field and is held for the whole of Start and Finish, network calls
// and pauses included. The refresh timer only hands the refresh to the manager's own task,
// which releases mu_ around its network calls and its 30-second wait.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/premium_sessions.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace cw::api {
class Client;
}

namespace cw::premium {

inline constexpr Duration kDefaultCredentialLifetime = std::chrono::minutes(15);
inline constexpr Duration kRefreshLead = std::chrono::minutes(2);
inline constexpr Duration kMinRefreshDelay = std::chrono::seconds(30);
inline constexpr Duration kRefreshRetryPause = std::chrono::seconds(30);
inline constexpr int kFinishAttempts = 4;

// The backend calls of a managed session.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Expected<api::PremiumSessionStartResponse> StartPremiumSession() = 0;
  virtual Expected<api::PremiumSessionRefreshResponse> RefreshPremiumTokens(const std::string& id) = 0;
  virtual Expected<std::string> RequestSTTToken(const std::string& id) = 0;
  virtual Expected<api::PremiumSessionFinishResponse> FinishPremiumSession(const std::string& id) = 0;
  virtual Expected<api::PremiumSessionFinishResponse> FinishActivePremiumSession() = 0;
};
// The calls through the backend client (not owned; must outlive the result).
std::unique_ptr<Backend> NewClientBackend(api::Client& client);

// What the application sees of the manager.
class PremiumManager {
 public:
  virtual ~PremiumManager() = default;
  virtual Expected<api::PremiumSessionStartResponse> Start() = 0;
  virtual std::pair<api::PremiumSessionFinishResponse, Error> Finish() = 0;
  virtual bool IsActive() = 0;
  virtual std::string GetSessionID() = 0;
};

// (AI key, speaker token, mic token); the tokens may be empty.
using TokensRefreshedFunc = std::function<void(const std::string&, const std::string&, const std::string&)>;
using SessionEndedFunc = std::function<void(const std::string& reason)>;

class SessionManager : public PremiumManager {
 public:
  // onTokensRefreshed runs with the manager's lock held (so it cannot race a finish): it must
  // not call back into the manager.
  SessionManager(Backend& api, TokensRefreshedFunc onTokensRefreshed, SessionEndedFunc onSessionEnded,
                 Clock& clock = SystemClock());
  ~SessionManager() override;

  // "premium session already active"; backend failures as "start premium session: %w".
  Expected<api::PremiumSessionStartResponse> Start() override;
  // "no active premium session"; otherwise the last response and the last error of up to four
  // attempts. Afterwards the manager is idle whatever the outcome.
  std::pair<api::PremiumSessionFinishResponse, Error> Finish() override;
  bool IsActive() override;
  std::string GetSessionID() override;

  // When the current credentials expire (tests).
  SysTime TokenExpires();

 private:
  void scheduleRefreshLocked();
  void stopRefreshLocked();
  void refresh(const ContextPtr& cancelled);

  Backend& api_;
  Clock& clock_;
  TokensRefreshedFunc onTokensRefreshed_;
  SessionEndedFunc onSessionEnded_;

  std::mutex mu_;
  std::string sessionID_;
  SysTime tokenExpires_{};
  std::unique_ptr<Timer> refreshTimer_;
  CancelFunc cancelRefresh_;
  bool active_ = false;

  TaskGroup tasks_;  // the refreshes; last, so they stop before the fields they use go away
};

}  // namespace cw::premium
