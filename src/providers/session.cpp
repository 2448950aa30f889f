/*
 * Tracks one provider's session state behind a shared mutex and keeps a bounded list of earlier
 * conversation batches. SessionManager methods read or change the single state_ record.
 * StartSession and EndSession build their log lines inside the lock through endLocked and print
 * them after releasing it. ResetForFallback drops the lock around its print and callback. ToJson
 * renders a SessionInfo snapshot, as returned by GetSessionInfo, and ConversationContext keeps at
 * most max_ batches, dropping the oldest first.
 */
#include "providers/session.h"

#include <mutex>

#include "base/json.h"
#include "base/printer.h"
#include "base/timefmt.h"

namespace cw::providers {

namespace {
// Midnight UTC, 1 January of year 1: the "no time" value shown for an inactive session.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";
}  // namespace

OJson ToJson(const SessionInfo& s) {
  OJson j;
  j["active"] = s.Active;
  if (!s.SessionID.empty()) j["sessionId"] = s.SessionID;
  j["requestCount"] = s.RequestCount;
  // A default-constructed SysTime marks a missing start and is written as the fixed kZeroTime text
  // instead of being formatted, so every inactive session shows the same value.
  j["startTime"] = s.StartTime == SysTime{} ? std::string(kZeroTime) : FormatRFC3339Nano(s.StartTime);
  j["providerId"] = s.ProviderID;
  return j;
}

SessionManager::SessionManager(std::string provider_id, Clock& clock) : clock_(clock) {
  state_.ProviderID = std::move(provider_id);
}

std::string SessionManager::endLocked() {
  if (!state_.Active) return "";
  // The elapsed time is rounded to whole seconds before formatting, so 90.6 s elapsed is logged as
  // 91 s.
  auto d = std::chrono::round<std::chrono::seconds>(clock_.Now() - state_.StartTime);
  std::string line = Sprintf("[SESSION] Ended: provider=%s, requestCount=%d, duration=%s\n", state_.ProviderID,
                             state_.RequestCount, GoDurationString(d));
  // Every field is reset except the provider id, so a later GetSessionInfo still names the
  // provider.
  state_ = AISessionState{.ProviderID = state_.ProviderID};
  return line;
}

// Lines are printed after the lock is released: printing takes the printer's own lock.
void SessionManager::StartSession(const std::string& interview_id) {
  std::string ended, started;
  {
    std::unique_lock lk(mu_);
    // Starting while a session is active logs an Ended line for the old session before the new
    // Started line; on an inactive manager endLocked returns an empty string.
    ended = endLocked();
    state_.Active = true;
    state_.InterviewID = interview_id;
    state_.SessionID.clear();
    state_.RequestCount = 0;
    state_.StartTime = clock_.Now();
    state_.LastRequestTime = SysTime{};
    started = Sprintf("[SESSION] Started: provider=%s, interviewID=%s\n", state_.ProviderID, interview_id);
  }
  Print(ended);
  Print(started);
}

void SessionManager::EndSession() {
  std::string ended;
  {
    std::unique_lock lk(mu_);
    ended = endLocked();
  }
  Print(ended);
}

bool SessionManager::HasActiveSession() const {
  std::shared_lock lk(mu_);
  return state_.Active;
}

SessionInfo SessionManager::GetSessionInfo() const {
  std::shared_lock lk(mu_);
  return SessionInfo{state_.Active, state_.SessionID, state_.RequestCount, state_.StartTime, state_.ProviderID};
}

AISessionState SessionManager::State() const {
  std::shared_lock lk(mu_);
  return state_;
}

bool SessionManager::IsFirstRequest() const {
  std::shared_lock lk(mu_);
  return state_.RequestCount == 0;
}

void SessionManager::IncrementRequestCount() {
  std::unique_lock lk(mu_);
  state_.RequestCount++;
  state_.LastRequestTime = clock_.Now();
}

void SessionManager::LogRequest(bool is_resume) const {
  std::string line;
  {
    std::shared_lock lk(mu_);
    line = Sprintf("[SESSION] Request: provider=%s, isResume=%v, requestCount=%d\n", state_.ProviderID, is_resume,
                   state_.RequestCount);
  }
  Print(line);
}

void SessionManager::SetResetCallback(SessionResetCallback cb) {
  std::unique_lock lk(mu_);
  on_reset_ = std::move(cb);
}

bool SessionManager::ResetForFallback(const std::string& reason) {
  std::unique_lock lk(mu_);
  // Only an active session that has already sent at least one request counts as reset, but the
  // counters below are cleared in every case.
  bool reset = state_.Active && state_.RequestCount > 0;
  if (reset) {
    std::string line = Sprintf("[SESSION] Error: provider=%s, err=%s, fallback=newSession, previousRequests=%d\n",
                               state_.ProviderID, reason, state_.RequestCount);
    // The callback and id are copied before unlocking so the callback runs without mu_ held and
    // can call back into this manager; a SetResetCallback made meanwhile does not change the
    // callback used by this call.
    auto cb = on_reset_;
    std::string id = state_.ProviderID;
    lk.unlock();
    Print(line);
    if (cb) cb(id, reason);
    lk.lock();
  }
  state_.RequestCount = 0;
  state_.SessionID.clear();
  state_.LastRequestTime = SysTime{};
  return reset;
}

void ConversationContext::SetMaxBunches(int n) {
  std::unique_lock lk(mu_);
  // Negative limits clamp to 0, and shrinking the limit trims stored batches at once: with 5
  // stored and n = 2, only the last 2 remain.
  max_ = std::max(0, n);
  if (static_cast<int>(bunches_.size()) > max_) bunches_.erase(bunches_.begin(), bunches_.end() - max_);
}

void ConversationContext::AddBunch(const std::string& text) {
  std::unique_lock lk(mu_);
  // With a limit of 0 nothing is kept; empty text and the "(No conversation yet)" placeholder are
  // never stored.
  if (max_ == 0 || text.empty() || text == "(No conversation yet)") return;
  bunches_.push_back(text);
  // Erasing from the front keeps only the newest max_ batches.
  if (static_cast<int>(bunches_.size()) > max_) bunches_.erase(bunches_.begin(), bunches_.end() - max_);
}

std::vector<std::string> ConversationContext::GetBunches() const {
  std::shared_lock lk(mu_);
  return bunches_;
}

int ConversationContext::Len() const {
  std::shared_lock lk(mu_);
  return static_cast<int>(bunches_.size());
}

void ConversationContext::Clear() {
  std::unique_lock lk(mu_);
  bunches_.clear();
}

int ConversationContext::GetMaxBunches() const {
  std::shared_lock lk(mu_);
  return max_;
}

}  // namespace cw::providers
