/*
 * Connects a managed session to the application. Service owns a SessionManager whose refresh and
 * session-ended callbacks come back to OnTokensRefreshed and HandleSessionEnded. Start pushes the
 * session's AI key and transcription tokens into the CredentialSink and emits events to the page;
 * finish and session end clear them. SessionMode turns the stored mode into "free" or "paid", and
 * Reconcile emits the effective mode only when it changes.
 */
#include "premium/service.h"

#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/printer.h"

namespace cw::premium {

namespace {
const char* kPremium = "premium";
const char* kSTT = "stt";
}  // namespace

Service::Service(Backend& api, CredentialSink& sink, EmitFunc emit, Clock& clock)
    : api_(api), sink_(sink), emit_(std::move(emit)) {
  // The callbacks capture this. manager_ is the last member, so it is destroyed first, and its
  // refresh task stops before emit_ goes away.
  manager_ = std::make_unique<SessionManager>(
      api, [this](const std::string& k, const std::string& s, const std::string& m) { OnTokensRefreshed(k, s, m); },
      [this](const std::string& reason) { HandleSessionEnded(reason); }, clock);
}

Expected<api::PremiumSessionStartResponse> Service::StartPremiumInterview(bool interviewRunning) {
  if (interviewRunning) return Fail(NewError("an interview session is already active"));
  // Reuse returns only the session id; the credentials already in the sink are left as they are.
  if (manager_->IsActive()) {
    LogInfo("premium session already active, reusing existing tokens", {{"component", kPremium}});
    api::PremiumSessionStartResponse r;
    r.sessionId = manager_->GetSessionID();
    return r;
  }
  auto r = manager_->Start();
  // An orphaned session is recognised only by this text in the start error. If finishing it fails,
  // the original start error is kept and reported below.
  if (!r && r.error().Text().find("already has an active premium session") != std::string::npos) {
    LogInfo("orphaned premium session detected, finishing it", {{"component", kPremium}});
    if (auto f = api_.FinishActivePremiumSession(); !f) {
      LogError("failed to finish orphaned premium session", {{"component", kPremium}, {"err", f.error()}});
    } else {
      LogInfo("orphaned premium session finished, retrying start", {{"component", kPremium}});
      r = manager_->Start();
    }
  }
  if (!r) {
    LogError("failed to start premium session", {{"component", kPremium}, {"err", r.error()}});
    return Fail(Errorf("failed to start premium session: %w", r.error()));
  }
  // A missing key only warns; the session still counts as started.
  if (!r->openrouterKey.empty()) {
    sink_.SetAIKey(r->openrouterKey);
    LogInfo("managed OpenRouter key injected", {{"component", kPremium}});
  } else {
    LogWarn("premium session response missing OpenRouter key", {{"component", kPremium}});
  }
  bool spk = !r->elevenlabsSpeakerToken.empty(), mic = !r->elevenlabsMicToken.empty();
  if (spk || mic) {
    // Without a registered transcription provider, the tokens and the token source are skipped.
    if (sink_.HasSTT()) {
      sink_.SetSTTTokens(r->elevenlabsSpeakerToken, r->elevenlabsMicToken);
      // The id is copied so that the source keeps asking for this session's token. The source
      // calls the backend through this Service.
      std::string id = r->sessionId;
      sink_.SetSTTTokenSource([this, id]() -> Expected<std::string> {
        LogInfo("requesting fresh STT token from API", {{"component", kSTT}});
        auto t = api_.RequestSTTToken(id);
        if (!t) {
          LogWarn("STT token refresh failed", {{"component", kSTT}, {"err", t.error()}});
          return Fail(Errorf("STT token refresh: %w", t.error()));
        }
        LogInfo("fresh STT token obtained", {{"component", kSTT}});
        return t;
      });
      LogInfo("ElevenLabs tokens injected", {{"component", kSTT}, {"speakerToken", spk}, {"micToken", mic}});
    }
  } else {
    LogWarn("premium session response missing ElevenLabs tokens", {{"component", kSTT}});
  }
  // The page gets one argument: an object with the session id.
  if (emit_) emit_("premium:session-started", Json::array({Json{{"sessionId", r->sessionId}}}));
  LogInfo("premium interview started", {{"component", kPremium}, {"sessionId", r->sessionId}});
  return r;
}

Expected<api::PremiumSessionFinishResponse> Service::FinishPremiumInterview() {
  auto [resp, err] = manager_->Finish();
  // The credentials are cleared before the error is checked, so they are gone even when the finish
  // failed or no session was active.
  sink_.ClearAIKey();
  LogInfo("managed OpenRouter key cleared", {{"component", kPremium}});
  sink_.ClearSTTTokens();
  LogInfo("ElevenLabs tokens cleared", {{"component", kSTT}});
  if (err) {
    LogError("failed to finish premium session", {{"component", kPremium}, {"err", err}});
    return Fail(Errorf("failed to finish premium session: %w", err));
  }
  if (emit_) emit_("premium:session-finished", Json::array({Json{{"billedMinutes", resp.billedMinutes}}}));
  LogInfo("premium interview finished", {{"component", kPremium}, {"billedMinutes", resp.billedMinutes}});
  return resp;
}

void Service::Shutdown() {
  // Only an active session is finished; finish errors are printed, not returned.
  if (!manager_->IsActive()) return;
  Println("[DEBUG] Finishing premium session on shutdown...");
  if (auto r = FinishPremiumInterview(); !r)
    Printf("[ERROR] Failed to finish premium session on shutdown: %v\n", r.error());
}

// Runs under the manager's lock and only with a non-empty key. When both tokens are empty, the
// previous transcription tokens stay in place.
void Service::OnTokensRefreshed(const std::string& key, const std::string& speaker, const std::string& mic) {
  sink_.SetAIKey(key);
  LogInfo("managed OpenRouter key refreshed", {{"component", kPremium}});
  bool spk = !speaker.empty(), m = !mic.empty();
  if ((spk || m) && sink_.HasSTT()) {
    sink_.SetSTTTokens(speaker, mic);
    LogInfo("ElevenLabs tokens refreshed", {{"component", kSTT}, {"speakerToken", spk}, {"micToken", m}});
  }
}

// The manager does not mark itself inactive on this path, so Shutdown will still try to finish the
// session.
void Service::HandleSessionEnded(const std::string& reason) {
  LogWarn("premium session ended", {{"component", kPremium}, {"reason", reason}});
  sink_.ClearAIKey();
  sink_.ClearSTTTokens();
  if (emit_) emit_("premium:session-ended", Json::array({Json{{"reason", reason}}}));
}

SessionMode::SessionMode(Hooks h) : h_(std::move(h)) {}

std::string SessionMode::Get() {
  // A missing hook or an empty stored value both mean "free".
  std::string m = h_.configured ? h_.configured() : "";
  return m.empty() ? kModeFree : m;
}

// Any stored value other than "paid" counts as free; for example, "trial" gives "free".
std::string SessionMode::Effective() { return Get() == kModePaid ? kModePaid : kModeFree; }

Error SessionMode::Set(const std::string& requested) {
  std::string mode = requested == kModePaid ? kModePaid : kModeFree;
  // Only switching to paid is refused while an interview runs; switching to free is always
  // allowed.
  if (mode == kModePaid && h_.interviewRunning && h_.interviewRunning())
    return NewError("cannot change session mode while an interview session is active");
  if (h_.store)
    if (auto e = h_.store(mode)) return Errorf("failed to save config: %w", e);
  LogInfo("session mode set", {{"component", kPremium}, {"mode", mode}});
  Reconcile("set");
  return Error();
}

void SessionMode::Reconcile(const std::string& reason) {
  std::lock_guard lk(reconcileMu_);
  std::string eff = Effective();
  // The first call always emits, because the last announced value starts empty. The emit runs
  // under the lock, so concurrent calls announce a change once.
  if (eff == lastEmittedEffective_) return;
  lastEmittedEffective_ = eff;
  LogDebug("session mode reconciled", {{"component", kPremium}, {"reason", reason}, {"effective", eff}});
  if (h_.emit) h_.emit("session-mode:effective-changed", Json::array({Json{{"effective", eff}, {"preferred", Get()}}}));
}

}  // namespace cw::premium
