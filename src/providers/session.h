#pragma once
// Per-provider session bookkeeping and the earlier-batch context of chat-completions providers.
#include <chrono>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"

namespace cw::providers {

struct SessionInfo {
  bool Active = false;
  std::string SessionID;
  int RequestCount = 0;
  SysTime StartTime{};  // zero (year 1) when no session is active
  std::string ProviderID;
};
// {"active", "sessionId" (omitted when empty), "requestCount", "startTime", "providerId"}.
OJson ToJson(const SessionInfo& s);

struct AISessionState {
  bool Active = false;
  std::string SessionID, InterviewID, ProviderID;
  int RequestCount = 0;
  SysTime StartTime{}, LastRequestTime{};
};

using SessionResetCallback = std::function<void(const std::string& provider_id, const std::string& reason)>;

// Thread-safe; mu_ guards state_ and on_reset_. The reset callback runs without mu_ held.
class SessionManager {
 public:
  explicit SessionManager(std::string provider_id, Clock& clock = SystemClock());

  void StartSession(const std::string& interview_id);
  void EndSession();
  bool HasActiveSession() const;
  SessionInfo GetSessionInfo() const;
  bool IsFirstRequest() const;
  void IncrementRequestCount();
  void LogRequest(bool is_resume) const;
  void SetResetCallback(SessionResetCallback cb);
  bool ResetForFallback(const std::string& reason);
  AISessionState State() const;

 private:
  std::string endLocked();  // the "Ended" line to print, empty when inactive
  Clock& clock_;
  mutable std::shared_mutex mu_;
  AISessionState state_;
  SessionResetCallback on_reset_;
};

inline constexpr int kDefaultMaxBunches = 5;

// Thread-safe; mu_ guards bunches_ and max_.
class ConversationContext {
 public:
  void SetMaxBunches(int n);
  void AddBunch(const std::string& text);
  std::vector<std::string> GetBunches() const;
  int Len() const;
  void Clear();
  int GetMaxBunches() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> bunches_;
  int max_ = kDefaultMaxBunches;
};

}  // namespace cw::providers
