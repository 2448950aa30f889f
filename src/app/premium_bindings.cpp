// Managed sessions: the session mode with its reconciliation, the session manager with its two
// callbacks, and the page's operations.
#include "app/app.h"
#include "app/auth_wiring.h"
#include "app/services_wiring.h"
#include "base/json.h"
#include "base/printer.h"
#include "providers/api_provider.h"
#include "providers/registry.h"
#include "shell/bind.h"
#include "stt/elevenlabs/provider.h"
#include "stt/registry.h"

namespace cw {

namespace {

// Returns null when no provider is registered under the managed ID or it has another type, since
// dynamic_pointer_cast yields null then.
std::shared_ptr<providers::ManagedOpenRouterProvider> ManagedAI(providers::ProviderRegistry& r) {
  return std::dynamic_pointer_cast<providers::ManagedOpenRouterProvider>(r.GetProvider(providers::kManagedProviderID));
}

// The same lookup for the realtime speech provider, null when absent or of another type.
std::shared_ptr<stt::elevenlabs::Provider> Realtime(stt::Registry& r) {
  return std::dynamic_pointer_cast<stt::elevenlabs::Provider>(r.GetProvider(stt::elevenlabs::kProviderID));
}

}  // namespace

// Each sink method does nothing when its provider is missing, so credentials sent then are
// dropped.
void ProviderCredentialSink::SetAIKey(const std::string& key) {
  if (auto p = ManagedAI(ai_)) p->SetProvisionedKey(key);
}
void ProviderCredentialSink::ClearAIKey() {
  if (auto p = ManagedAI(ai_)) p->ClearProvisionedKey();
}
// True only when the realtime speech provider is registered with the expected type.
bool ProviderCredentialSink::HasSTT() { return Realtime(stt_) != nullptr; }
void ProviderCredentialSink::SetSTTTokens(const std::string& speaker, const std::string& mic) {
  if (auto p = Realtime(stt_)) p->SetTokens(speaker, mic);
}
void ProviderCredentialSink::SetSTTTokenSource(std::function<Expected<std::string>()> source) {
  if (auto p = Realtime(stt_)) p->SetTokenRefresher(std::move(source));
}
void ProviderCredentialSink::ClearSTTTokens() {
  if (auto p = Realtime(stt_)) p->ClearToken();
}

// Builds SessionMode from hooks that read and store the mode in the config, report whether a live
// session runs and emit events. The handle is pointed at the mode only after it is built.
// Reconciliation runs at start-up only when signed in.
void App::initSessionMode(bool signedIn) {
  auto& s = *services_;
  premium::SessionMode::Hooks h;
  h.configured = [this] {
    auto c = cfg();
    return c ? c->GetSessionMode() : std::string();
  };
  // Fails without a config; otherwise sets the mode and returns the result of saving.
  h.store = [this](const std::string& mode) -> Error {
    auto c = cfg();
    if (!c) return NewError("config not initialized");
    c->SetSessionMode(mode);
    return saveConfig();
  };
  h.interviewRunning = [this] { return live_->IsSessionActive(); };
  h.emit = [this](const std::string& n, const Json& a) { emitJSON(n, a); };
  s.mode = std::make_unique<premium::SessionMode>(std::move(h));
  // The services' unique_ptr owns the mode; the handle receives only the raw pointer.
  s.modeHandle->Set(s.mode.get());
  if (signedIn) s.mode->Reconcile("startup");
}

// Needs the API client. The service is built last because it takes the backend and sink by
// reference, and both are owned by the services object.
void App::initPremium() {
  auto& s = *services_;
  s.premiumBackend = premium::NewClientBackend(*apiClient());
  s.sink = std::make_unique<ProviderCredentialSink>(providerRegistry_, sttRegistry_);
  s.premium = std::make_unique<premium::Service>(
      *s.premiumBackend, *s.sink, [this](const std::string& n, const Json& a) { emitJSON(n, a); }, *clock_);
  Println("[DEBUG] Premium session manager initialized");
}

Expected<Json> App::StartPremiumInterview() {
  if (!services_->premium) return Fail(NewError("premium manager not initialized"));
  // The service's error is returned unchanged; success is encoded as JSON for the page.
  auto r = services_->premium->StartPremiumInterview(live_->IsSessionActive());
  if (!r) return Fail(r.error());
  return api::EncodePremiumStart(*r);
}

Expected<Json> App::FinishPremiumInterview() {
  if (!services_->premium) return Fail(NewError("premium manager not initialized"));
  auto r = services_->premium->FinishPremiumInterview();
  if (!r) return Fail(r.error());
  return api::EncodePremiumFinish(*r);
}

// Without a mode object both the configured and the effective mode read as free.
std::string App::GetSessionMode() { return services_->mode ? services_->mode->Get() : premium::kModeFree; }

Error App::SetSessionMode(const std::string& mode) {
  if (!services_->mode) return NewError("config not initialized");
  return services_->mode->Set(mode);
}

std::string App::GetEffectiveSessionMode() {
  return services_->mode ? services_->mode->Effective() : premium::kModeFree;
}

void App::bindPremium(shell::OperationTable& ops) {
  using shell::Bind;
  Bind(ops, "StartPremiumInterview", [this] { return StartPremiumInterview(); });
  Bind(ops, "FinishPremiumInterview", [this] { return FinishPremiumInterview(); });
  Bind(ops, "GetSessionMode", [this] { return GetSessionMode(); });
  Bind(ops, "SetSessionMode", [this](std::string m) { return SetSessionMode(m); });
  Bind(ops, "GetEffectiveSessionMode", [this] { return GetEffectiveSessionMode(); });
}

}  // namespace cw
