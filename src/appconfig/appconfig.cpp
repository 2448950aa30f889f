/*
 * Parses the application's YAML configuration, which is embedded in the program, into AppConfig.
 * Parse reads only known keys, leaves absent or null ones at AppConfig's defaults, and turns
 * yaml-cpp exceptions into errors. Get parses the embedded text once per process and hands back
 * the same config or the same error on each later call. GetDeviceAuthURL joins the web base URL
 * and the device auth path from that config.
 */
#include "appconfig/appconfig.h"

#include <yaml-cpp/yaml.h>

#include <mutex>

#include "base/embedded.h"
#include "base/gofmt.h"

namespace cw {
extern const EmbeddedFile kAppConfigYAML[];
}

namespace cw::appconfig {
namespace {

template <class T>
void Read(const YAML::Node& n, const char* key, T* out) {
  // A missing or null key leaves *out unchanged; a value of the wrong type makes as<T>() throw,
  // which Parse catches.
  if (auto v = n[key]; v && !v.IsNull()) *out = v.as<T>();
}

}  // namespace

// The embedded config is the first entry of the table, taken as its data pointer and size.
std::string_view EmbeddedText() { return {kAppConfigYAML[0].data, kAppConfigYAML[0].size}; }

Expected<AppConfig> Parse(std::string_view yaml) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (!root.IsMap()) {
      // An empty document gives a default config rather than an error.
      if (root.IsNull()) return AppConfig{};
      // A top-level list or scalar is rejected.
      return Fail(NewError("failed to parse app config: top level is not a mapping"));
    }
    AppConfig c;
    Read(root, "environment", &c.Environment);
    if (auto n = root["api"]) {
      Read(n, "base_url", &c.API.BaseURL);
      Read(n, "timeout_seconds", &c.API.TimeoutSeconds);
    }
    if (auto n = root["web"]) {
      Read(n, "base_url", &c.Web.BaseURL);
      Read(n, "device_auth_path", &c.Web.DeviceAuthPath);
    }
    if (auto n = root["auth"]) Read(n, "device_code_expiry_seconds", &c.Auth.DeviceCodeExpirySeconds);
    if (auto n = root["updates"]) {
      Read(n, "manifest_url", &c.Updates.ManifestURL);
      Read(n, "signing_public_key", &c.Updates.SigningPublicKey);
    }
    if (auto o = root["observability"]) {
      if (auto s = o["sentry"]) {
        Read(s, "enabled", &c.Observability.Sentry.Enabled);
        Read(s, "environment", &c.Observability.Sentry.Environment);
        Read(s, "dsn", &c.Observability.Sentry.DSN);
        Read(s, "frontend_dsn", &c.Observability.Sentry.FrontendDSN);
      }
      if (auto f = o["file_log"]) {
        Read(f, "level", &c.Observability.FileLog.Level);
        Read(f, "max_size_mb", &c.Observability.FileLog.MaxSizeMB);
        Read(f, "max_backups", &c.Observability.FileLog.MaxBackups);
      }
    }
    if (auto s = root["services"]) {
      Read(s, "elevenlabs_ws_base", &c.Services.ElevenLabsWSBase);
      Read(s, "groq_base_url", &c.Services.GroqBaseURL);
      Read(s, "openrouter_base_url", &c.Services.OpenRouterBaseURL);
      Read(s, "releases_page_url", &c.Services.ReleasesPageURL);
      Read(s, "tls_extra_ca_file", &c.Services.TLSExtraCAFile);
    }
    return c;
  } catch (const YAML::Exception& e) {
    // Any yaml-cpp exception, from loading or from a type conversion in Read, becomes a single
    // parse error.
    return Fail(Errorf("failed to parse app config: %w", NewError(e.what())));
  }
}

Expected<const AppConfig*> Get() {
  static std::once_flag once;
  static AppConfig config;
  static Error err;
  // call_once runs the parse a single time, even with concurrent callers; a failure is cached too
  // and never retried.
  std::call_once(once, [] {
    auto r = Parse(EmbeddedText());
    if (r) config = std::move(*r);
    else err = r.error();
  });
  if (err) return Fail(err);
  return &config;
}

std::string GetDeviceAuthURL() {
  auto c = Get();
  // An empty string when the config failed to parse; the two parts are joined with no separator
  // added, so the path must carry its own slash.
  if (!c) return "";
  return (*c)->Web.BaseURL + (*c)->Web.DeviceAuthPath;
}

}  // namespace cw::appconfig
