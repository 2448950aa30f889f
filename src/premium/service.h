#pragma once
// The application's side of managed sessions: starting and finishing a managed interview,
// handing the session's credentials to the managed AI provider and to the realtime
// transcription provider, and the session mode ("free" or "paid") with the effective mode
// announced to the page.
//
// Threads: operations may be called from any thread; the manager serialises start and finish,
// the mode's reconciliation is serialised by reconcileMu_.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/premium_sessions.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "premium/session_manager.h"

namespace cw::premium {

// Where a managed session's credentials go.
class CredentialSink {
 public:
  virtual ~CredentialSink() = default;
  // The managed AI provider (nothing happens when it is not registered).
  virtual void SetAIKey(const std::string& key) = 0;
  virtual void ClearAIKey() = 0;
  // The realtime transcription provider; HasSTT is false when it is not registered.
  virtual bool HasSTT() = 0;
  virtual void SetSTTTokens(const std::string& speaker, const std::string& mic) = 0;
  virtual void SetSTTTokenSource(std::function<Expected<std::string>()> source) = 0;
  virtual void ClearSTTTokens() = 0;
};

using EmitFunc = std::function<void(const std::string& event, const Json& args)>;

class Service {
 public:
  // Builds the session manager on api; nothing is owned but the manager.
  Service(Backend& api, CredentialSink& sink, EmitFunc emit, Clock& clock = SystemClock());

  // interviewRunning: whether an interview session is listening.
  Expected<api::PremiumSessionStartResponse> StartPremiumInterview(bool interviewRunning);
  Expected<api::PremiumSessionFinishResponse> FinishPremiumInterview();
  // At shut-down: finishes an active managed session.
  void Shutdown();

  // The manager's two callbacks.
  void OnTokensRefreshed(const std::string& key, const std::string& speaker, const std::string& mic);
  void HandleSessionEnded(const std::string& reason);

  SessionManager& manager() { return *manager_; }

 private:
  Backend& api_;
  CredentialSink& sink_;
  EmitFunc emit_;
  std::unique_ptr<SessionManager> manager_;
};

inline constexpr const char* kModeFree = "free";
inline constexpr const char* kModePaid = "paid";

// The configured session mode and the effective one the page is told about.
class SessionMode {
 public:
  struct Hooks {
    std::function<std::string()> configured;         // the stored mode ("" when unset)
    std::function<Error(const std::string&)> store;  // store and save the mode
    std::function<bool()> interviewRunning;
    EmitFunc emit;
  };
  explicit SessionMode(Hooks h);

  std::string Get();        // "free" when unset
  std::string Effective();  // "paid" only when the configured mode is "paid"
  // Anything but "free" or "paid" is stored as "free"; "paid" is refused while an interview runs.
  Error Set(const std::string& mode);
  // Announces the effective mode when it differs from the last one announced.
  void Reconcile(const std::string& reason);

 private:
  Hooks h_;
  std::mutex reconcileMu_;  // guards lastEmittedEffective_; taken alone
  std::string lastEmittedEffective_;
};

}  // namespace cw::premium
