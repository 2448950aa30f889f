// Speech-to-text: start-up registration, settings persistence and the bound operations.
#include "app/app.h"
#include "base/json.h"
#include "base/printer.h"
#include "shell/bind.h"
#include "stt/elevenlabs/provider.h"
#include "stt/operations.h"

namespace cw {

// Collects the stored speech-to-text settings (raw env vars, selected provider, per-provider
// language and enabled flag) and hands them with an ElevenLabs factory to stt::InitProviders. It
// passes nullptr for the settings when there is no file-backed config.
void App::initSTTProviders() {
  stt::StoredSettings stored;
  // A record made up because no file existed counts as no configuration here.
  auto c = configFromFile_ ? cfg() : nullptr;
  if (c) {
    // Raw env values are passed, not the masked ones shown to the page, since the providers need
    // the real keys.
    stored.env_vars = c->GetEnvVarsRaw();
    auto data = c->Data();
    if (data.stt) {
      stored.selected_id = data.stt->selectedId;
      // Each provider id keeps its language and enabled flag; ids not in the config are simply
      // absent from stored.settings.
      for (auto& [id, s] : data.stt->settings) stored.settings[id] = stt::ProviderSetting{s.language, s.enabled};
    }
  }
  stt::elevenlabs::Options o;
  o.clock = clock_;
  if (appConfig_) {
    // An empty base in the app config leaves the Options default in place.
    if (!appConfig_->Services.ElevenLabsWSBase.empty()) o.ws_base = appConfig_->Services.ElevenLabsWSBase;
    // The extra CA file is copied as is, even when empty.
    o.tls.extra_ca_file = appConfig_->Services.TLSExtraCAFile;
  }
  // The factory captures o by value, so it stays valid after this function returns.
  stt::InitProviders(
      sttRegistry_, [o] { return stt::elevenlabs::Provider::New(o); }, c ? &stored : nullptr);
}

// Writes the registry's selected provider and per-provider languages into the config and saves it
// together with the secrets; with no config nothing is written.
void App::saveSTTSettings() {
  auto c = cfg();
  if (!c) return;
  stt::SaveSettings(sttRegistry_, [&](const stt::SettingsToSave& s) {
    c->SetSelectedSTTProvider(s.selected_id);
    for (auto& [id, lang] : s.languages) c->SetSTTProviderLanguage(id, lang);
    // The save's Error is returned to stt::SaveSettings.
    return SaveConfig(*c, *secrets_);
  });
}

// The keys are refreshed first so the emitted list reflects them; the payload is a one-element
// array holding the provider list.
void App::applyKeysToSTT() {
  UpdateSTTAPIKeys();
  emitJSON("stt-providers-updated", Json::array({GetSTTProviders()}));
}

Json App::GetSTTProviders() { return stt::GetSTTProviders(&sttRegistry_); }
std::string App::GetSelectedSTTProviderID() { return stt::GetSelectedSTTProviderID(&sttRegistry_); }
Error App::SetSelectedSTTProvider(const std::string& id) {
  // The selection is persisted through saveSTTSettings, passed as a callback.
  return stt::SetSelectedSTTProvider(&sttRegistry_, id, [this] { saveSTTSettings(); });
}
Json App::GetSTTLanguages() { return stt::GetSTTLanguages(&sttRegistry_); }
std::string App::GetSTTLanguage() { return stt::GetSTTLanguage(&sttRegistry_); }
Error App::SetSTTLanguage(const std::string& code) {
  // Besides persisting, a language change gets a callback that restarts streaming transcription on
  // the live pipeline.
  return stt::SetSTTLanguage(
      &sttRegistry_, code, [this] { saveSTTSettings(); }, [this] { live_->restartStreamingSTT(); });
}
void App::RefreshSTTProviders() { stt::RefreshSTTProviders(&sttRegistry_); }
Json App::GetSTTProviderByID(const std::string& id) { return stt::GetSTTProviderByID(&sttRegistry_, id); }
void App::UpdateSTTAPIKeys() {
  // Without a config the registry's keys are left as they are.
  auto c = cfg();
  if (!c) return;
  auto env = c->GetEnvVarsRaw();
  stt::UpdateSTTAPIKeys(&sttRegistry_, &env);
}
Json App::GetSelectedSTTProviderInfo() { return stt::GetSelectedSTTProviderInfo(&sttRegistry_); }
bool App::IsSTTProviderConfigured() { return stt::IsSTTProviderConfigured(&sttRegistry_); }
std::string App::GetSTTProviderStatus() { return stt::GetSTTProviderStatus(&sttRegistry_); }
Json App::GetSTTHealthCheckInfo() { return stt::GetSTTHealthCheckInfo(&sttRegistry_); }
Json App::GetSupportedLanguages() { return stt::SupportedLanguagesToJson(stt::GetSupportedLanguages(&sttRegistry_)); }
std::string App::GetTranscriptionLanguage() {
  auto c = cfg();
  // "auto" when no config is loaded.
  return c ? c->GetTranscriptionLanguage() : "auto";
}
Error App::SetTranscriptionLanguage(const std::string& code) {
  // The persist callback creates a config if needed, so the language can be saved before any file
  // existed.
  return stt::SetTranscriptionLanguage(&sttRegistry_, code, [this](const std::string& lang) -> Error {
    std::shared_ptr<Config> c;
    {
      std::lock_guard lk(configMu_);
      if (!config_) config_ = std::make_shared<Config>();
      c = config_;
    }
    c->SetTranscriptionLanguage(lang);
    return saveConfig();
  });
}
TranscriptionConfig App::GetTranscriptionConfig() {
  auto c = cfg();
  // Defaults with no config: primary "auto", fallback on, confidence threshold 0.4.
  return c ? c->GetTranscriptionConfig() : TranscriptionConfig{"auto", true, 0.4};
}
Error App::SetTranscriptionConfig(const TranscriptionConfig& t) {
  // The app's config type is converted field by field into the stt type; the persist callback
  // converts it back.
  stt::TranscriptionConfig st{t.primaryLanguage, t.fallbackEnabled, t.confidenceThreshold};
  return stt::SetTranscriptionConfig(st, [this](const stt::TranscriptionConfig& v) -> Error {
    std::shared_ptr<Config> c;
    {
      std::lock_guard lk(configMu_);
      if (!config_) config_ = std::make_shared<Config>();
      c = config_;
    }
    c->SetTranscriptionConfig(v.primary_language, v.fallback_enabled, v.confidence_threshold);
    return saveConfig();
  });
}

void App::bindSTT(shell::OperationTable& ops) {
  using shell::Bind;
  Bind(ops, "GetSTTProviders", [this] { return GetSTTProviders(); });
  Bind(ops, "GetSelectedSTTProviderID", [this] { return GetSelectedSTTProviderID(); });
  Bind(ops, "SetSelectedSTTProvider", [this](std::string id) { return SetSelectedSTTProvider(id); });
  Bind(ops, "GetSTTLanguages", [this] { return GetSTTLanguages(); });
  Bind(ops, "GetSTTLanguage", [this] { return GetSTTLanguage(); });
  Bind(ops, "SetSTTLanguage", [this](std::string code) { return SetSTTLanguage(code); });
  Bind(ops, "RefreshSTTProviders", [this] { RefreshSTTProviders(); });
  Bind(ops, "GetSTTProviderByID", [this](std::string id) { return GetSTTProviderByID(id); });
  Bind(ops, "UpdateSTTAPIKeys", [this] { UpdateSTTAPIKeys(); });
  Bind(ops, "GetSelectedSTTProviderInfo", [this] { return GetSelectedSTTProviderInfo(); });
  Bind(ops, "IsSTTProviderConfigured", [this] { return IsSTTProviderConfigured(); });
  Bind(ops, "GetSTTProviderStatus", [this] { return GetSTTProviderStatus(); });
  Bind(ops, "GetSTTHealthCheckInfo", [this] { return GetSTTHealthCheckInfo(); });
  Bind(ops, "GetSupportedLanguages", [this] { return GetSupportedLanguages(); });
  Bind(ops, "GetTranscriptionLanguage", [this] { return GetTranscriptionLanguage(); });
  Bind(ops, "SetTranscriptionLanguage", [this](std::string code) { return SetTranscriptionLanguage(code); });
  Bind(ops, "GetTranscriptionConfig", [this] { return GetTranscriptionConfig(); });
  Bind(ops, "SetTranscriptionConfig", [this](TranscriptionConfig t) { return SetTranscriptionConfig(t); });
}

}  // namespace cw
