/*
 * Converts the persisted provider settings to and from JSON, wires up the providers at start-up
 * and folds the registry's state back into the settings when saving. InitProviders registers a
 * fixed provider list that shares one reset callback and refreshes availability. It then applies
 * the stored selection, models, custom lists and API keys, and falls back to auto-selection.
 * MergeProviderSettings runs in the opposite direction on save, and the env-var helpers turn key
 * values into masked entries for display.
 */
#include "providers/settings.h"

#include "base/json.h"
#include "base/mask.h"
#include "base/printer.h"
#include "providers/api_provider.h"
#include "providers/cli_provider.h"

namespace cw::providers {

OJson ToJson(const ProviderSettingsData& d) {
  OJson j;
  j["selectedId"] = d.selectedId;
  OJson s = OJson::object();
  for (const auto& [id, e] : d.settings) {
    OJson entry = OJson::object();
    if (!e.model.empty()) entry["model"] = e.model;
    if (!e.customModels.empty()) entry["customModels"] = ToJson(e.customModels);
    s[id] = entry;
  }
  j["settings"] = s;
  return j;
}

ProviderSettingsData ProviderSettingsFromJson(const Json& j) {
  ProviderSettingsData d;
  // Non-object input yields empty data instead of an error; fields of the wrong type are ignored
  // one by one, and a non-object entry still creates an empty setting for its id.
  if (!j.is_object()) return d;
  if (auto it = j.find("selectedId"); it != j.end() && it->is_string()) d.selectedId = it->get<std::string>();
  if (auto it = j.find("settings"); it != j.end() && it->is_object()) {
    for (const auto& [id, e] : it->items()) {
      ProviderSettingEntry entry;
      if (e.is_object()) {
        if (auto m = e.find("model"); m != e.end() && m->is_string()) entry.model = m->get<std::string>();
        if (auto c = e.find("customModels"); c != e.end()) entry.customModels = ModelListFromJson(*c);
      }
      d.settings[id] = std::move(entry);
    }
  }
  return d;
}

SessionResetCallback MakeContextResetCallback(ContextResetEmitter emit) {
  // The emitter is moved into the callback; when it is empty, the reset is only logged.
  return [emit = std::move(emit)](const std::string& id, const std::string& reason) {
    Printf("[SESSION] Context reset callback: provider=%s, reason=%s\n", id, reason);
    if (emit) {
      OJson payload;
      payload["providerId"] = id;
      payload["reason"] = reason;
      emit(payload);
    }
  };
}

InitProvidersResult InitProviders(ProviderRegistry& reg, const std::string& groq_base_url,
                                  const ProviderSettingsData* stored,
                                  const std::map<std::string, std::string>& env_vars, SessionResetCallback on_reset,
                                  Clock& clock) {
  Println("[DEBUG] Initializing AI providers...");
  std::vector<ProviderPtr> list = {
      std::make_shared<ClaudeCLIProvider>(clock), std::make_shared<GeminiCLIProvider>(clock),
      std::make_shared<CodexCLIProvider>(clock), std::make_shared<CopilotCLIProvider>(clock),
      std::make_shared<GroqAPIProvider>(groq_base_url, clock)};
  for (auto& p : list) {
    // Each provider gets the reset callback before registration, so every provider's session
    // manager reports resets the same way.
    p->GetSessionManager().SetResetCallback(on_reset);
    reg.Register(p);
  }
  // Availability is refreshed before the stored selection is applied and before auto-selection
  // picks a provider.
  reg.RefreshAllAvailability();
  if (stored) {
    ModelsMap models;
    CustomModelsMap custom;
    for (const auto& [id, e] : stored->settings) {
      // Every stored id gets a model entry, even an empty one; custom lists are passed only when
      // non-empty.
      models[id] = e.model;
      if (!e.customModels.empty()) custom[id] = e.customModels;
    }
    reg.LoadSettings(stored->selectedId, models, custom);
    // API keys are applied only when a stored configuration exists.
    reg.UpdateAPIProviderKeys(env_vars);
  }
  InitProvidersResult r;
  // saveSettings is set only when nothing was selected after loading and AutoSelectFirst reports a
  // pick, so the caller persists the new choice.
  if (reg.GetSelectedID().empty() && reg.AutoSelectFirst()) r.saveSettings = true;
  std::string selected = reg.GetSelectedID();
  for (const auto& id : reg.Order()) {
    ProviderPtr p = reg.GetProvider(id);
    Printf("[DEBUG] Provider %s: %s%s\n", id, p->Status() == kStatusAvailable ? "available" : "unavailable",
           id == selected ? " [SELECTED]" : "");
  }
  return r;
}

void MergeProviderSettings(const ProviderRegistry& reg, ProviderSettingsData& data) {
  auto [selected, models, custom] = reg.GetSettings();
  data.selectedId = selected;
  for (const auto& [id, m] : models) data.settings[id].model = m;
  for (auto& [id, e] : data.settings)
    if (!e.customModels.empty() && !custom.contains(id)) e.customModels.clear();
  for (const auto& [id, list] : custom) data.settings[id].customModels = list;
}

OJson ToJson(const std::vector<EnvVarInfo>& v) {
  OJson a = OJson::array();
  for (const auto& e : v) a.push_back(OJson{{"name", e.name}, {"maskedValue", e.maskedValue}});
  return a;
}

std::vector<EnvVarInfo> MaskedEnvVars(const std::map<std::string, std::string>& env_vars) {
  std::vector<EnvVarInfo> out;
  // Names are kept as they are and only values are masked; output follows the map's sorted name
  // order.
  for (const auto& [k, v] : env_vars) out.push_back({k, MaskSecretForDisplay(v)});
  return out;
}

}  // namespace cw::providers
