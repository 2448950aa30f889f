// Sign-in: start-up wiring of the backend client and the sign-in manager, the bound sign-in
// operations, the sign-in event bridge and the sign-in check before an interview.
#include "app/app.h"
#include "app/auth_wiring.h"
#include "base/json.h"
#include "base/log.h"
#include "base/printer.h"
#include "infrastructure/platform/open_url.h"
#include "observability/http_reporter.h"
#include "shell/bind.h"

namespace cw {

namespace {

// Returns the given attributes with a leading ("component", "auth") pair, so every sign-in log
// record can be filtered by component. Extra attributes are moved in after it, keeping their
// order.
std::vector<LogAttr> AuthAttrs(std::vector<LogAttr> extra = {}) {
  std::vector<LogAttr> a{{"component", "auth"}};
  for (auto& e : extra) a.push_back(std::move(e));
  return a;
}

// The one error every operation here returns when initAuth did not finish and auth_ or one of its
// parts is missing.
Error NotInitialized() { return NewError("auth not initialized"); }

}  // namespace

// --- Event bridge ------------------------------------------------------------------------------

void AuthEventBridge::OnTokenRefreshed() { LogInfo("auth tokens refreshed", AuthAttrs()); }

// Called by the manager when the session cannot be kept. The reason goes to both the log and the
// page event, so the page can show the fixed message and still act on the cause.
void AuthEventBridge::OnAuthLost(const std::string& reason) {
  LogWarn("auth lost", AuthAttrs({{"reason", reason}}));
  app_.emit("auth:reauth-needed",
            Json{{"message", "Your session has expired. Please sign in again."}, {"reason", reason}});
}

// Runs after a sign-in comes back, either through the manager or through CheckDeviceAuth. The page
// gets "auth:restored" first, then each onRestored hook runs in the order it was added.
void AuthEventBridge::OnAuthRestored() {
  LogInfo("auth restored", AuthAttrs());
  app_.emit("auth:restored", nullptr);
  if (auto* parts = app_.authParts())
    for (auto& fn : parts->onRestored) fn();
}

// --- Start-up ----------------------------------------------------------------------------------

namespace {
// Failed backend requests are reported (by class) on their way back to the client.
class ReportingTransport : public api::Transport {
 public:
  // Wraps an existing transport. The wrapper only observes: the request and the response pass
  // through unchanged.
  explicit ReportingTransport(std::shared_ptr<api::Transport> next) : next_(std::move(next)) {}
  Expected<api::HttpResponse> RoundTrip(const ContextPtr& ctx, const api::HttpRequest& req) override {
    auto r = next_->RoundTrip(ctx, req);
    // A failed round trip has no response, so it is reported with status 0 and its error. A
    // response of any status is reported with an empty Error.
    observability::ReportHTTPResult(req.method, req.url, r ? r->status : 0, r ? Error{} : r.error());
    return r;
  }

 private:
  std::shared_ptr<api::Transport> next_;
};
}  // namespace

// If the manager cannot be built, this returns before setting auth_, and every operation then
// fails with NotInitialized. A failed Load only warns, so start-up goes on with an empty sign-in
// state.
void App::initAuth() {
  auto parts = std::make_shared<AuthParts>();
  auto mgr = auth::NewManager(*clock_);
  if (!mgr) {
    Printf("[WARN] Failed to load auth state: %v\n", mgr.error());
    return;
  }
  parts->manager = std::move(*mgr);
  if (Error e = parts->manager->Load()) Printf("[WARN] Failed to load auth state: %v\n", e);

  parts->client = api::NewClient(*appConfig_);
  // Wraps whatever transport the new client holds, so this must run after NewClient and before the
  // client sends its first request.
  parts->client->SetTransport(std::make_shared<ReportingTransport>(parts->client->GetTransport()));
  parts->client->SetTokenProvider(parts->manager.get());
  api::Client* client = parts->client.get();
  // The raw client pointer is valid because the client and the manager live in the same AuthParts,
  // and ~AuthParts stops the refresher before either is destroyed.
  parts->manager->SetRefreshFunc([client](const std::string& rt) { return client->DoRefreshTokens(rt); });
  parts->flow = std::make_unique<auth::DeviceFlow>(*parts->client, *parts->manager, *appConfig_);
  // auth_ is set only once every part is wired, so no caller ever sees a half-built AuthParts.
  auth_ = std::move(parts);
}

// Must run after initAuth. Until it does, the manager has no listener, so sign-in changes produce
// no log records, events or hooks.
void App::finishAuthStartup() {
  auto* parts = authParts();
  if (!parts) {
    Println("[DEBUG] User not authenticated");
    return;
  }
  parts->bridge = std::make_unique<AuthEventBridge>(*this);
  parts->manager->SetListener(parts->bridge.get());
  // The refresh schedule starts only for a session restored from disk. A new sign-in starts it in
  // CheckDeviceAuth.
  if (parts->manager->IsAuthenticated()) {
    parts->manager->StartRefreshSchedule();
    auto user = parts->manager->GetUser();
    Printf("[DEBUG] User authenticated: %s\n", user ? user->Email : std::string());
  } else {
    Println("[DEBUG] User not authenticated");
  }
}

void App::shutdownAuth() {
  if (auto* parts = authParts()) parts->manager->StopRefreshSchedule();
}

AuthParts* App::authParts() { return auth_.get(); }
// Both accessors return null when initAuth returned early. Callers must check the result before
// using it.
api::Client* App::apiClient() { return auth_ ? auth_->client.get() : nullptr; }
auth::Manager* App::authManager() { return auth_ ? auth_->manager.get() : nullptr; }

// --- Operations --------------------------------------------------------------------------------

Json App::GetAuthState() {
  // Without a manager the answer is still well formed, with isAuthenticated false and no user key.
  Json out{{"isAuthenticated", false}};
  auto* m = authManager();
  if (!m) return out;
  out["isAuthenticated"] = m->IsAuthenticated();
  if (auto u = m->GetUser()) out["user"] = api::UserToJson(*u);
  return out;
}

Expected<Json> App::StartDeviceAuth() {
  if (!auth_ || !auth_->flow) return Fail(NotInitialized());
  auto info = auth_->flow->Start(shellContext());
  if (!info) {
    LogError("failed to start device auth", AuthAttrs({{"err", info.error()}}));
    return Fail(info.error());
  }
  LogInfo("device auth started", AuthAttrs({{"userCode", info->UserCode}}));
  return auth::DeviceCodeInfoToJson(*info);
}

Expected<Json> App::CheckDeviceAuth() {
  if (!auth_ || !auth_->flow) return Fail(NotInitialized());
  // Meant to be polled. While the user has not approved yet, the pending error comes back to the
  // page as a failure.
  auto tokens = auth_->flow->Check(shellContext());
  if (!tokens) {
    // Pending is the normal answer while the user has not approved yet: not worth a record.
    if (!api::IsAuthPending(tokens.error())) LogError("device auth check failed", AuthAttrs({{"err", tokens.error()}}));
    return Fail(tokens.error());
  }
  auto user = auth_->manager->GetUser();
  Json userJson = user ? api::UserToJson(*user) : Json(nullptr);
  LogInfo("device auth successful", AuthAttrs({{"email", user ? user->Email : std::string()}}));
  emit("auth:success", Json{{"user", userJson}});
  // After a successful check, the refresher starts, then the listener runs the same path as a
  // restored session ("auth:restored" and the onRestored hooks). The listener is null before
  // finishAuthStartup.
  auth_->manager->StartRefreshSchedule();
  if (auto* l = auth_->manager->GetListener()) l->OnAuthRestored();
  Json out{{"isAuthenticated", true}};
  if (user) out["user"] = userJson;
  return out;
}

void App::CancelDeviceAuth() {
  // Logs the cancel even when there is no flow to cancel.
  if (auth_ && auth_->flow) auth_->flow->Cancel();
  LogInfo("device auth cancelled", AuthAttrs());
}

Error App::OpenAuthInBrowser() {
  if (!auth_ || !auth_->flow) return NotInitialized();
  return auth_->flow->OpenBrowser();
}

Error App::OpenDashboardInBrowser() {
  if (!appConfig_) return NewError("config not initialized");
  // The path is appended to the configured base URL exactly as written.
  return platform::OpenURL(appConfig_->Web.BaseURL + "/dashboard");
}

Error App::Logout() {
  if (!auth_ || !auth_->manager) return NotInitialized();
  // The refresher is stopped first, so no token refresh runs while the session is being cleared.
  auth_->manager->StopRefreshSchedule();
  // The backend forgets the session when it can; signing out here never depends on it.
  (void)auth_->client->Logout(shellContext());
  // If clearing the stored state fails, this returns before the onLogout hooks and the
  // "auth:logout" event, so the page still sees a signed-in user.
  if (Error e = auth_->manager->Clear()) {
    LogError("failed to clear auth state", AuthAttrs({{"err", e}}));
    return e;
  }
  for (auto& fn : auth_->onLogout) fn();
  LogInfo("user logged out", AuthAttrs());
  emit("auth:logout");
  return {};
}

Json App::GetCurrentUser() {
  auto* m = authManager();
  auto u = m ? m->GetUser() : std::nullopt;
  return u ? api::UserToJson(*u) : Json(nullptr);
}

Error App::validateAuthForInterview() {
  auto* m = authManager();
  if (!m) return NotInitialized();
  // An expiring-soon result only warns the page. The same error is still returned, so the caller
  // decides whether the interview can go ahead.
  Error e = m->ValidateForInterview();
  if (e.Is(auth::ErrSessionExpiringSoon()))
    emit("auth:expiring", Json{{"message", "Your session expires soon. Please sign in again."}});
  return e;
}

// Each lambda captures this, so the App must outlive the operation table.
void App::bindAuth(shell::OperationTable& ops) {
  using shell::Bind;
  Bind(ops, "GetAuthState", [this] { return GetAuthState(); });
  Bind(ops, "StartDeviceAuth", [this] { return StartDeviceAuth(); });
  Bind(ops, "CheckDeviceAuth", [this] { return CheckDeviceAuth(); });
  Bind(ops, "CancelDeviceAuth", [this] { CancelDeviceAuth(); });
  Bind(ops, "OpenAuthInBrowser", [this] { return OpenAuthInBrowser(); });
  Bind(ops, "OpenDashboardInBrowser", [this] { return OpenDashboardInBrowser(); });
  Bind(ops, "Logout", [this] { return Logout(); });
  Bind(ops, "GetCurrentUser", [this] { return GetCurrentUser(); });
}

}  // namespace cw
