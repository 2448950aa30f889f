#pragma once
// Device-code sign-in: ask the backend for a code, show the user code and the sign-in page, and
// collect the tokens once the user has approved (the interface polls Check every "interval"
// seconds; the backend reports pending, expired, refused and unknown codes).
//
// Thread-safe: mu_ guards the device code; no lock is held during backend calls.
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "api/client.h"
#include "auth/manager.h"

namespace cw::appconfig {
struct AppConfig;
}

namespace cw::auth {

struct DeviceCodeInfo {
  std::string UserCode;
  std::string VerificationURL;
  int64_t ExpiresIn = 0;
  int64_t Interval = 0;
};
// {"userCode", "verificationUrl", "expiresIn", "interval"}
nlohmann::json DeviceCodeInfoToJson(const DeviceCodeInfo& i);

using OpenURLFunc = std::function<Error(const std::string& url)>;

class DeviceFlow {
 public:
  // verificationURL: the web sign-in page. open: the default browser (platform OpenURL when null).
  DeviceFlow(const api::Client& client, Manager& manager, std::string verificationURL, OpenURLFunc open = nullptr);
  // The sign-in page from the built-in configuration: web.base_url + web.device_auth_path.
  DeviceFlow(const api::Client& client, Manager& manager, const appconfig::AppConfig& cfg, OpenURLFunc open = nullptr);

  Expected<DeviceCodeInfo> Start(const ContextPtr& ctx = nullptr);
  Expected<api::AuthTokens> Check(const ContextPtr& ctx = nullptr);
  void Cancel();
  bool HasActiveCode() const;
  Error OpenBrowser() const;
  const std::string& VerificationURL() const { return url_; }

 private:
  const api::Client& client_;
  Manager& manager_;
  const std::string url_;
  OpenURLFunc open_;
  mutable std::mutex mu_;
  std::string code_;
};

}  // namespace cw::auth
