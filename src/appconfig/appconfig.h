#pragma once
// The built-in deployment configuration: a YAML text compiled into the program, parsed
// once on first use and shared read-only afterwards.
#include <string>
#include <string_view>

#include "base/error.h"

namespace cw::appconfig {

struct APIConfig {
  std::string BaseURL;
  int TimeoutSeconds = 0;
};
struct WebConfig {
  std::string BaseURL;
  std::string DeviceAuthPath;
};
struct AuthConfig {
  int DeviceCodeExpirySeconds = 0;
};
struct UpdatesConfig {
  std::string ManifestURL;
  std::string SigningPublicKey;  // PEM
};
struct SentryConfig {
  bool Enabled = false;
  std::string Environment;
  std::string DSN;
  std::string FrontendDSN;
};
struct FileLogConfig {
  std::string Level;
  int MaxSizeMB = 0;
  int MaxBackups = 0;
};
struct ObservabilityConfig {
  SentryConfig Sentry;
  FileLogConfig FileLog;
};
// Hosts of the outside services, so that a test build can point them at local stand-ins.
struct ServicesConfig {
  std::string ElevenLabsWSBase;
  std::string GroqBaseURL;
  std::string OpenRouterBaseURL;
  std::string ReleasesPageURL;
  std::string TLSExtraCAFile;  // trusted in addition to the system store; empty in shipped builds
};

struct AppConfig {
  std::string Environment;
  APIConfig API;
  WebConfig Web;
  AuthConfig Auth;
  UpdatesConfig Updates;
  ObservabilityConfig Observability;
  ServicesConfig Services;
};

// The embedded configuration, parsed once; every call returns the same record or the same
// error ("failed to parse app config: ...").
Expected<const AppConfig*> Get();
// The sign-in page: web base URL followed directly by the device path.
std::string GetDeviceAuthURL();

// Parses a YAML text (used by Get and by tests).
Expected<AppConfig> Parse(std::string_view yaml);
// The embedded text itself.
std::string_view EmbeddedText();

}  // namespace cw::appconfig
