// AI provider operations: list, select, models, availability, session info, connection
// test and health check; start-up registration and saving of the provider settings.
#include "app/app.h"
#include "base/json.h"
#include "base/log.h"
#include "base/printer.h"
#include "providers/api_provider.h"
#include "providers/health.h"
#include "providers/settings.h"
#include "shell/bind.h"

namespace cw {

namespace {

// Converts OJson to Json by dumping it to text and parsing it back.
Json Plain(const OJson& o) { return Json::parse(o.dump()); }

// Copies each config model's id and default flag into a provider model, in the same order.
std::vector<providers::ModelInfo> ToProviderModels(const std::vector<ModelInfo>& v) {
  std::vector<providers::ModelInfo> out;
  for (const auto& m : v) out.push_back({m.id, m.isDefault});
  return out;
}
std::vector<ModelInfo> ToConfigModels(const std::vector<providers::ModelInfo>& v) {
  std::vector<ModelInfo> out;
  for (const auto& m : v) out.push_back({m.ID, m.Default});
  return out;
}

}  // namespace

// An empty map when there is no config.
std::map<std::string, std::string> App::envVarsRaw() {
  auto c = cfg();
  return c ? c->GetEnvVarsRaw() : std::map<std::string, std::string>{};
}

// Stored settings exist only when there is a config; otherwise InitProviders receives null. The
// selected ID, the model of each provider and the custom model lists are merged into one settings
// map keyed by provider ID.
void App::initProviders() {
  std::optional<providers::ProviderSettingsData> stored;
  auto c = cfg();
  if (c) {
    stored.emplace();
    stored->selectedId = c->GetSelectedProviderID();
    auto customs = c->GetAllCustomModels();
    for (const auto& [id, model] : c->GetProviderModels()) stored->settings[id].model = model;
    for (const auto& [id, list] : customs) stored->settings[id].customModels = ToProviderModels(list);
  }
  // Provider payloads become "ai-session:context-reset" events for the page.
  auto reset = providers::MakeContextResetCallback(
      [this](const OJson& payload) { emit("ai-session:context-reset", Plain(payload)); });
  std::string groq = appConfig_ ? appConfig_->Services.GroqBaseURL : "";
  // When InitProviders sets saveSettings, the registry's settings are written back at once.
  auto r = providers::InitProviders(providerRegistry_, groq, stored ? &*stored : nullptr, envVarsRaw(), reset, *clock_);
  if (r.saveSettings) saveProviderSettings();

  // The managed provider comes last and stays "unknown" until a managed session provisions it.
  std::string openrouter = appConfig_ ? appConfig_->Services.OpenRouterBaseURL : "";
  // managedProvider_ keeps its own shared reference besides the registry's.
  managedProvider_ = std::make_shared<providers::ManagedOpenRouterProvider>(openrouter, *clock_);
  providerRegistry_.Register(managedProvider_);
  LogInfo("managed OpenRouter provider registered", {{"component", "premium"}});
}

// Creates an empty config under configMu_ if none exists, then copies the registry's settings into
// it after the lock is released. Custom lists for providers the registry no longer reports are
// emptied. A failed save is only printed, never returned.
void App::saveProviderSettings() {
  std::shared_ptr<Config> c;
  {
    std::lock_guard lk(configMu_);
    if (!config_) config_ = std::make_shared<Config>();
    c = config_;
  }
  auto [selected, models, custom] = providerRegistry_.GetSettings();
  c->SetSelectedProviderID(selected);
  for (const auto& [id, m] : models) c->SetProviderModel(id, m);
  // E.g. the config has non-empty custom lists for a and b and the registry reports only a: b's
  // list is set empty, then a's is overwritten from the registry.
  for (const auto& [id, list] : c->GetAllCustomModels())
    if (!list.empty() && !custom.contains(id)) c->SetCustomModels(id, {});
  for (const auto& [id, list] : custom) c->SetCustomModels(id, ToConfigModels(list));
  if (auto e = saveConfig()) Printf("[ERROR] Failed to save provider settings: %v\n", e);
}

void App::emitProviders() { emit("providers-updated", GetProviders()); }

// Pushes the keys from the config's environment variables into the API providers, refreshes
// availability and sends the list to the page.
void App::applyKeysToProviders() {
  providerRegistry_.UpdateAPIProviderKeys(envVarsRaw());
  providerRegistry_.RefreshAllAvailability();
  emitProviders();
}

Json App::GetProviders() { return Plain(providers::ToJson(providerRegistry_.GetProviderInfo())); }

// Returns the first provider marked selected, or null JSON when none is.
Json App::GetSelectedProvider() {
  for (const auto& p : providerRegistry_.GetProviderInfo())
    if (p.Selected) return Plain(providers::ToJson(p));
  return Json();
}

// The registry changes first and its error comes back untouched; only on success are settings
// saved and "providers-updated" emitted. The model setters below follow the same order.
Error App::SelectProvider(const std::string& id) {
  if (Error e = providerRegistry_.SetSelected(id)) return e;
  saveProviderSettings();
  emitProviders();
  return {};
}

// After refreshing, a selected provider that is not available triggers AutoSelectFirst. Settings
// are saved only when that returns true. The list is both emitted and returned.
Json App::RefreshProviders() {
  providerRegistry_.RefreshAllAvailability();
  std::string id = providerRegistry_.GetSelectedID();
  if (!id.empty()) {
    if (auto p = providerRegistry_.GetProvider(id); p && p->Status() != providers::kStatusAvailable) {
      if (providerRegistry_.AutoSelectFirst()) saveProviderSettings();
    }
  }
  Json list = GetProviders();
  emit("providers-updated", list);
  return list;
}

// Picks a provider only when none is selected. Unlike RefreshProviders it neither saves nor emits;
// the result is the registry's validation.
Error App::ValidateProviderSelection() {
  providerRegistry_.RefreshAllAvailability();
  if (providerRegistry_.GetSelectedID().empty()) providerRegistry_.AutoSelectFirst();
  return providerRegistry_.ValidateSelection();
}

Error App::SetProviderModel(const std::string& id, const std::string& model) {
  if (Error e = providerRegistry_.SetModel(id, model)) return e;
  saveProviderSettings();
  emitProviders();
  return {};
}

std::string App::GetProviderModel(const std::string& id) { return providerRegistry_.GetModel(id); }

// The JSON list is converted by ModelListFromJson before the registry sees it.
Error App::SetProviderCustomModels(const std::string& id, const Json& models) {
  if (Error e = providerRegistry_.SetCustomModels(id, providers::ModelListFromJson(models))) return e;
  saveProviderSettings();
  emitProviders();
  return {};
}

Json App::GetProviderCustomModels(const std::string& id) {
  return Plain(providers::ToJson(providerRegistry_.GetCustomModels(id)));
}

// An unknown ID gives an empty model list.
Json App::GetProviderDefaultModels(const std::string& id) {
  auto p = providerRegistry_.GetProvider(id);
  return Plain(providers::ToJson(p ? p->GetDefaultModels() : std::vector<providers::ModelInfo>{}));
}

Error App::ResetProviderModels(const std::string& id) {
  if (Error e = providerRegistry_.ResetToDefaultModels(id)) return e;
  saveProviderSettings();
  emitProviders();
  return {};
}

// Null JSON when the selected provider has no session info.
Json App::GetAISessionInfo() {
  auto info = providerRegistry_.GetSelectedSessionInfo();
  return info ? Plain(providers::ToJson(*info)) : Json();
}

// Reads the environment variables from the config at call time, so recent key changes are
// included.
Error App::TestProviderConnection(const std::string& id) {
  return providers::TestProviderConnection(&providerRegistry_, id, envVarsRaw());
}

Json App::HealthCheck() {
  return Plain(providers::ToJson(providers::HealthCheck(providerRegistry_, envVarsRaw(), *clock_)));
}

void App::bindProviders(shell::OperationTable& ops) {
  using shell::Bind;
  Bind(ops, "GetProviders", [this] { return GetProviders(); });
  Bind(ops, "GetSelectedProvider", [this] { return GetSelectedProvider(); });
  Bind(ops, "SelectProvider", [this](std::string id) { return SelectProvider(id); });
  Bind(ops, "RefreshProviders", [this] { return RefreshProviders(); });
  Bind(ops, "ValidateProviderSelection", [this] { return ValidateProviderSelection(); });
  Bind(ops, "SetProviderModel", [this](std::string id, std::string m) { return SetProviderModel(id, m); });
  Bind(ops, "GetProviderModel", [this](std::string id) { return GetProviderModel(id); });
  // Only this binding also gives Bind a two-element list: a null JSON and an array holding one
  // model record with an empty id and a false default.
  Bind(ops, "SetProviderCustomModels", [this](std::string id, Json m) { return SetProviderCustomModels(id, m); },
       {Json(), Json::array({{{"id", ""}, {"default", false}}})});
  Bind(ops, "GetProviderCustomModels", [this](std::string id) { return GetProviderCustomModels(id); });
  Bind(ops, "GetProviderDefaultModels", [this](std::string id) { return GetProviderDefaultModels(id); });
  Bind(ops, "ResetProviderModels", [this](std::string id) { return ResetProviderModels(id); });
  Bind(ops, "GetAISessionInfo", [this] { return GetAISessionInfo(); });
  Bind(ops, "TestProviderConnection", [this](std::string id) { return TestProviderConnection(id); });
  Bind(ops, "HealthCheck", [this] { return HealthCheck(); });
}

}  // namespace cw
