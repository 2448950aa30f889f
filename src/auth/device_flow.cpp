/*
 * Carries out device-code sign-in. Start asks the backend client for a device code, keeps it under
 * mu_ and returns the user code together with the configured sign-in page. Check polls the backend
 * with that code and, once tokens come back, hands them to the Manager and drops the code. Start
 * must run before Check, and Cancel forgets the code so later Checks fail until a new Start.
 */
#include "auth/device_flow.h"

#include "appconfig/appconfig.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "infrastructure/platform/open_url.h"

namespace cw::auth {

Json DeviceCodeInfoToJson(const DeviceCodeInfo& i) {
  return Json{{"userCode", i.UserCode},
              {"verificationUrl", i.VerificationURL},
              {"expiresIn", i.ExpiresIn},
              {"interval", i.Interval}};
}

DeviceFlow::DeviceFlow(const api::Client& client, Manager& manager, std::string verificationURL, OpenURLFunc open)
    : client_(client), manager_(manager), url_(std::move(verificationURL)), open_(std::move(open)) {
  // A null opener falls back to the platform browser call, so OpenBrowser has something to call.
  if (!open_) open_ = [](const std::string& u) { return platform::OpenURL(u); };
}

DeviceFlow::DeviceFlow(const api::Client& client, Manager& manager, const appconfig::AppConfig& cfg, OpenURLFunc open)
    : DeviceFlow(client, manager, cfg.Web.BaseURL + cfg.Web.DeviceAuthPath, std::move(open)) {}

Expected<DeviceCodeInfo> DeviceFlow::Start(const ContextPtr& ctx) {
  auto r = client_.CreateDeviceCode(ctx);
  if (!r) return Fail(Errorf("failed to create device code: %w", r.error()));
  {
    std::lock_guard lk(mu_);
    code_ = r->DeviceCode;
  }
  // The page comes from our own configuration, not from the answer: a sign-in link is never
  // taken from the network.
  return DeviceCodeInfo{r->UserCode, url_, r->ExpiresIn, r->Interval};
}

Expected<api::AuthTokens> DeviceFlow::Check(const ContextPtr& ctx) {
  std::string code;
  {
    std::lock_guard lk(mu_);
    // The code is copied under the lock and used after the lock is released, so a slow backend
    // poll does not block Start, Cancel or HasActiveCode.
    code = code_;
  }
  // The code is empty when Start never ran, when Cancel cleared it, or when an earlier successful
  // Check consumed it.
  if (code.empty()) return Fail(NewError("no device code - call Start first"));
  auto tokens = client_.PollDeviceToken(code, ctx);
  if (!tokens) return Fail(tokens.error());
  if (Error e = manager_.SetTokens(*tokens)) return Fail(Errorf("failed to save tokens: %w", e));
  {
    std::lock_guard lk(mu_);
    if (code_ == code) code_.clear();  // a newer Start keeps its own code
  }
  return tokens;
}

void DeviceFlow::Cancel() {
  std::lock_guard lk(mu_);
  code_.clear();
}

bool DeviceFlow::HasActiveCode() const {
  std::lock_guard lk(mu_);
  return !code_.empty();
}

Error DeviceFlow::OpenBrowser() const { return open_(url_); }

}  // namespace cw::auth
