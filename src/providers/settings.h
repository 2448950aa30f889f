#pragma once
// The application-level steps around the registry: start-up registration, the persisted
// provider settings and the key entries shown to the user. They take plain inputs so the
// application object only loads and saves its configuration around them.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "providers/registry.h"

namespace cw::providers {

// One provider's entry under "provider"."settings" of the user configuration.
struct ProviderSettingEntry {
  std::string model;                    // omitted when empty
  std::vector<ModelInfo> customModels;  // omitted when empty
};
struct ProviderSettingsData {
  std::string selectedId;
  std::map<std::string, ProviderSettingEntry> settings;
};
OJson ToJson(const ProviderSettingsData& d);
ProviderSettingsData ProviderSettingsFromJson(const Json& j);

// Emits "ai-session:context-reset" with {"providerId", "reason"}; may be empty before the
// interface exists.
using ContextResetEmitter = std::function<void(const OJson& payload)>;
// The session managers' reset callback: logs and reports the reset to the interface.
SessionResetCallback MakeContextResetCallback(ContextResetEmitter emit);

struct InitProvidersResult {
  bool saveSettings = false;  // the auto-selection changed what is stored
};
// Creates and registers the four agents and Groq, refreshes them, applies the stored settings
// (when a configuration exists) and keys, auto-selects when nothing is selected, and logs one
// line per provider. The managed provider is registered afterwards by the caller.
InitProvidersResult InitProviders(ProviderRegistry& reg, const std::string& groq_base_url,
                                  const ProviderSettingsData* stored,
                                  const std::map<std::string, std::string>& env_vars, SessionResetCallback on_reset,
                                  Clock& clock = SystemClock());

// Steps 2-5 of saving: folds the registry's selection, models and custom lists into data.
void MergeProviderSettings(const ProviderRegistry& reg, ProviderSettingsData& data);

struct EnvVarInfo {
  std::string name, maskedValue;
};
OJson ToJson(const std::vector<EnvVarInfo>& v);
std::vector<EnvVarInfo> MaskedEnvVars(const std::map<std::string, std::string>& env_vars);

inline constexpr int kDefaultContextBunchCount = 5;
inline int ClampContextBunchCount(int n) { return n < 0 ? 0 : (n > 10 ? 10 : n); }

}  // namespace cw::providers
