/*
 * Runs a managed session against the backend. ClientBackend forwards each Backend call to the API
 * client. Start records the session and its credential expiry and schedules a timer; the timer
 * queues refresh on the manager's task group. refresh drops mu_ during network calls, checks the
 * state again afterwards and schedules the next refresh. Finish stops the pending refresh before
 * retrying the finish call.
 */
#include "premium/session_manager.h"

#include "api/client.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/timefmt.h"

namespace cw::premium {

namespace {

const char* kComponent = "premium";

class ClientBackend : public Backend {
 public:
  explicit ClientBackend(api::Client& c) : c_(c) {}
  Expected<api::PremiumSessionStartResponse> StartPremiumSession() override { return api::StartPremiumSession(c_); }
  Expected<api::PremiumSessionRefreshResponse> RefreshPremiumTokens(const std::string& id) override {
    return api::RefreshPremiumTokens(c_, id);
  }
  Expected<std::string> RequestSTTToken(const std::string& id) override { return api::RequestSTTToken(c_, id); }
  Expected<api::PremiumSessionFinishResponse> FinishPremiumSession(const std::string& id) override {
    return api::FinishPremiumSession(c_, id);
  }
  Expected<api::PremiumSessionFinishResponse> FinishActivePremiumSession() override {
    return api::FinishActivePremiumSession(c_);
  }

 private:
  api::Client& c_;
};

// Waits d on the clock; false when ctx ended first.
bool Pause(Clock& clock, Duration d, const ContextPtr& ctx) {
  ChanTimer t(clock, d);
  return t.C()->Recv(ctx).has_value();
}

}  // namespace

std::unique_ptr<Backend> NewClientBackend(api::Client& client) { return std::make_unique<ClientBackend>(client); }

SessionManager::SessionManager(Backend& api, TokensRefreshedFunc onTokensRefreshed, SessionEndedFunc onSessionEnded,
                               Clock& clock)
    : api_(api),
      clock_(clock),
      onTokensRefreshed_(std::move(onTokensRefreshed)),
      onSessionEnded_(std::move(onSessionEnded)) {}

SessionManager::~SessionManager() {
  {
    std::lock_guard lk(mu_);
    // The timer is stopped and the pending refresh cancelled under the lock. The tasks are shut
    // down outside it, because a running refresh takes mu_ itself.
    stopRefreshLocked();
  }
  tasks_.Shutdown();
}

Expected<api::PremiumSessionStartResponse> SessionManager::Start() {
  std::lock_guard lk(mu_);
  if (active_) return Fail(NewError("premium session already active"));
  // The call runs with mu_ held, so a concurrent Finish or IsActive waits for it. A failure leaves
  // the manager inactive.
  auto r = api_.StartPremiumSession();
  if (!r) return Fail(WrapError("start premium session", r.error()));
  sessionID_ = r->sessionId;
  active_ = true;
  auto exp = ParseRFC3339(r->tokenExpiresAt);
  // An expiry that cannot be parsed counts as 15 minutes from now.
  tokenExpires_ = exp ? *exp : clock_.Now() + kDefaultCredentialLifetime;
  scheduleRefreshLocked();
  LogInfo("[PREMIUM] Session started", {{"component", kComponent}, {"sessionId", sessionID_}});
  return r;
}

void SessionManager::scheduleRefreshLocked() {
  stopRefreshLocked();
  // For example, an expiry 15 minutes away gives 13 minutes. An expiry 1 minute away gives -1
  // minute, which is raised to 30 s.
  Duration delay = tokenExpires_ - clock_.Now() - kRefreshLead;
  if (delay < kMinRefreshDelay) delay = kMinRefreshDelay;
  // Each schedule gets a fresh cancellable child of the task group's context, so stopping it also
  // stops a refresh that is already queued or waiting.
  auto [ctx, cancel] = WithCancel(tasks_.ctx());
  cancelRefresh_ = cancel;
  // A timer callback must not block: the refresh runs on the manager's own task.
  refreshTimer_ =
      clock_.AfterFunc(delay, [this, ctx = ctx] { tasks_.Go("premium-refresh", [this, ctx] { refresh(ctx); }); });
}

void SessionManager::stopRefreshLocked() {
  if (refreshTimer_) refreshTimer_->Stop();
  refreshTimer_.reset();
  if (cancelRefresh_) cancelRefresh_();
  cancelRefresh_ = nullptr;
}

void SessionManager::refresh(const ContextPtr& cancelled) {
  std::string id;
  {
    std::lock_guard lk(mu_);
    if (!active_ || cancelled->Done()) return;
    id = sessionID_;
  }
  auto r = api_.RefreshPremiumTokens(id);
  if (!r) {
    LogWarn("[PREMIUM] Token refresh failed, retrying in 30s", {{"component", kComponent}, {"err", r.error()}});
    // Pause returns false on cancellation, so a finish during the 30-second wait ends the refresh
    // quietly.
    if (!Pause(clock_, kRefreshRetryPause, cancelled) || cancelled->Done()) return;
    r = api_.RefreshPremiumTokens(id);
    if (!r) {
      LogError("[PREMIUM] Token refresh retry failed", {{"component", kComponent}, {"err", r.error()}});
      // No further refresh is scheduled, but the session still counts as active.
      if (onSessionEnded_) onSessionEnded_("connection_lost");
      return;
    }
  }
  std::lock_guard lk(mu_);
  // Finished (or finished and started again) while the call ran: these credentials are stale.
  if (!active_ || sessionID_ != id || cancelled->Done()) return;
  // An empty or unparseable expiry keeps the old one, and an expiry already in the past gives the
  // 30-second minimum delay.
  if (!r->tokenExpiresAt.empty())
    if (auto exp = ParseRFC3339(r->tokenExpiresAt)) tokenExpires_ = *exp;
  scheduleRefreshLocked();
  if (!r->openrouterKey.empty() && onTokensRefreshed_)
    onTokensRefreshed_(r->openrouterKey, r->elevenlabsSpeakerToken, r->elevenlabsMicToken);
  LogInfo("[PREMIUM] Tokens refreshed", {{"component", kComponent}});
}

std::pair<api::PremiumSessionFinishResponse, Error> SessionManager::Finish() {
  std::lock_guard lk(mu_);
  if (!active_) return {{}, NewError("no active premium session")};
  stopRefreshLocked();
  api::PremiumSessionFinishResponse resp;
  Error last;
  static constexpr Duration kPauses[] = {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(3)};
  for (int attempt = 0; attempt < kFinishAttempts; ++attempt) {
    // The pauses of 1, 2 and 3 s add up to 6 s of waiting, all with mu_ held. The background
    // context means no cancellation can cut them short.
    if (attempt > 0) Pause(clock_, kPauses[attempt - 1], Context::Background());
    auto r = api_.FinishPremiumSession(sessionID_);
    if (r) {
      resp = *r;
      last = Error();
      break;
    }
    last = r.error();
  }
  if (last) LogError("[PREMIUM] Failed to finish session after retries", {{"component", kComponent}, {"err", last}});
  // The manager goes idle whatever the outcome, with an empty response after four failures.
  active_ = false;
  sessionID_.clear();
  LogInfo("[PREMIUM] Session finished", {{"component", kComponent}, {"billedMinutes", resp.billedMinutes}});
  return {resp, last};
}

bool SessionManager::IsActive() {
  std::lock_guard lk(mu_);
  return active_;
}

std::string SessionManager::GetSessionID() {
  std::lock_guard lk(mu_);
  return sessionID_;
}

SysTime SessionManager::TokenExpires() {
  std::lock_guard lk(mu_);
  return tokenExpires_;
}

}  // namespace cw::premium
