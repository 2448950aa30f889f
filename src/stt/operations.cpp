/*
 * Start-up and the bound speech-to-text operations, all written over a Registry. Every entry that
 * takes a Registry pointer checks it first and, when it is null, returns an empty array, JSON
 * null, an empty string, false, kStatusUnavailable or an error. State changes go through the
 * registry and its providers. Saving is left to callbacks from the caller, which run only after
 * the registry change succeeded. JSON output is built with JsonArray and the *ToJson converters.
 */
#include "stt/operations.h"

#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/printer.h"
#include "stt/json_array.h"
#include "stt/languages.h"

namespace cw::stt {

// The order matters. The provider is registered before keys are handed out, so
// UpdateAPIProviderKeys finds it. Availability is refreshed after the key is set, so the status
// reflects that key.
void InitProviders(Registry& reg, const std::function<ProviderPtr()>& make_realtime, const StoredSettings* stored) {
  LogInfo("initializing STT providers", {{"component", "stt"}});
  reg.Register(make_realtime());
  if (stored) reg.UpdateAPIProviderKeys(stored->env_vars);
  reg.RefreshAllAvailability();

  if (stored) {
    // An empty stored selection means kDefaultProviderID. When SetSelected fails for an unknown
    // id, it only logs and leaves the selection as it was; the check below fills it in if it is
    // still empty.
    std::string wanted = stored->selected_id.empty() ? kDefaultProviderID : stored->selected_id;
    if (auto err = reg.SetSelected(wanted)) {
      LogWarn("failed to restore selected STT provider, will fall back",
              {{"err", err}, {"component", "stt"}, {"requested", wanted}});
    }
    for (auto& [id, setting] : stored->settings) {
      if (setting.language.empty()) continue;
      // Stored ids that are not registered are skipped. A code the provider rejects is dropped
      // silently, because SetLanguage's error is discarded.
      if (auto p = reg.GetProvider(id)) (void)p->SetLanguage(setting.language);
    }
  }

  // This is also reached when there are no stored settings. If the default id is not registered
  // either, the selection stays empty and only an error is logged.
  if (reg.GetSelectedID().empty()) {
    if (auto err = reg.SetSelected(kDefaultProviderID)) {
      LogError("failed to auto-select elevenlabs STT provider", {{"err", err}, {"component", "stt"}});
    } else {
      LogInfo("STT provider auto-selected", {{"component", "stt"}, {"provider", kDefaultProviderID}});
    }
  }

  // The selection is read once, so every log line compares against the same id.
  auto selected = reg.GetSelectedID();
  for (auto& p : reg.GetAllProviders()) {
    LogInfo(
        "STT provider registered",
        {{"component", "stt"}, {"provider", p->Name()}, {"status", p->Status()}, {"selected", p->ID() == selected}});
  }
}

SettingsToSave CollectSettings(const Registry& reg) {
  SettingsToSave s;
  s.selected_id = reg.GetSelectedID();
  // Languages are taken from every registered provider, not only the selected one. A provider
  // reporting an empty language gets no entry.
  for (auto& p : reg.GetAllProviders()) {
    auto lang = p->GetCurrentLanguage();
    if (!lang.empty()) s.languages.emplace_back(p->ID(), lang);
  }
  return s;
}

void SaveSettings(const Registry& reg, const std::function<Error(const SettingsToSave&)>& store_and_save) {
  auto s = CollectSettings(reg);
  // A failure is printed and then swallowed; the caller cannot tell that the save failed.
  if (auto err = store_and_save(s)) {
    Printf("[ERROR] Failed to save STT settings: %v\n", err);
    return;
  }
  Printf("[DEBUG] STT settings saved: selected=%s\n", s.selected_id);
}

OJson GetSTTProviders(const Registry* reg) {
  // A missing registry yields an empty array here, whereas GetSTTProviderByID yields null.
  if (!reg) return OJson::array();
  return JsonArray(reg->GetProviderInfo(), ProviderInfoToJson);
}

std::string GetSelectedSTTProviderID(const Registry* reg) { return reg ? reg->GetSelectedID() : ""; }

Error SetSelectedSTTProvider(Registry* reg, const std::string& id, const std::function<void()>& save) {
  if (!reg) return NewError("STT registry not initialized");
  // An unknown id returns SetSelected's error before anything is saved or logged.
  if (auto err = reg->SetSelected(id)) return err;
  if (save) save();
  LogInfo("STT provider selected", {{"component", "stt"}, {"provider", id}});
  return {};
}

OJson GetSTTLanguages(const Registry* reg) {
  if (!reg) return OJson::array();
  return JsonArray(reg->GetSelectedLanguages(), LanguageToJson);
}

std::string GetSTTLanguage(const Registry* reg) { return reg ? reg->GetSelectedLanguage() : ""; }

Error SetSTTLanguage(Registry* reg, const std::string& code, const std::function<void()>& save,
                     const std::function<void()>& restart_open_streams) {
  if (!reg) return NewError("STT registry not initialized");
  // The previous language is read before the change so it can be compared afterwards. Example:
  // previous "en" and code "en" saves and logs but does not restart; code "de" calls
  // restart_open_streams. No selection, or a code the provider rejects, returns before save.
  auto previous = reg->GetSelectedLanguage();
  if (auto err = reg->SetSelectedLanguage(code)) return err;
  if (save) save();
  LogInfo("STT language set", {{"component", "stt"}, {"language", code}});
  if (code != previous) {
    LogInfo("STT language changed during active session, restarting streams",
            {{"component", "stt"}, {"from", previous}, {"to", code}});
    if (restart_open_streams) restart_open_streams();
  }
  return {};
}

void RefreshSTTProviders(Registry* reg) {
  if (reg) reg->RefreshAllAvailability();
}

OJson GetSTTProviderByID(const Registry* reg, const std::string& id) {
  if (!reg) return nullptr;
  auto p = reg->GetProvider(id);
  if (!p) return nullptr;
  // The selected flag comes from comparing ids. The provider and the selection are read through
  // separate registry calls.
  return ProviderInfoToJson(MakeProviderInfo(*p, reg->GetSelectedID() == id));
}

void UpdateSTTAPIKeys(Registry* reg, const std::map<std::string, std::string>* env_vars) {
  if (!reg || !env_vars) return;
  // Keys are updated first and availability is rechecked afterwards, so each status follows the
  // new key.
  reg->UpdateAPIProviderKeys(*env_vars);
  reg->RefreshAllAvailability();
}

OJson GetSelectedSTTProviderInfo(const Registry* reg) {
  if (!reg) return nullptr;
  auto p = reg->GetSelected();
  if (!p) return nullptr;
  // The double dereference unwraps the Expected and then the shared_ptr. The flag is true because
  // this is the selected provider.
  return ProviderInfoToJson(MakeProviderInfo(**p, true));
}

bool IsSTTProviderConfigured(const Registry* reg) {
  if (!reg) return false;
  auto p = reg->GetSelected();
  // With no selection, or a selected id that is not registered, the result is false.
  return p && (*p)->IsConfigured();
}

std::string GetSTTProviderStatus(const Registry* reg) {
  if (!reg) return kStatusUnavailable;
  auto p = reg->GetSelected();
  return p ? (*p)->Status() : kStatusUnavailable;
}

OJson GetSTTHealthCheckInfo(const Registry* reg) {
  if (!reg) return nullptr;
  auto p = reg->GetSelected();
  if (!p) return nullptr;
  // The offered test phrase is always the first entry of TestPhrases.
  HealthCheckStartResult r{(*p)->ID(), (*p)->Name(), (*p)->Type(), (*p)->GetCurrentLanguage(), TestPhrases().front()};
  return HealthCheckStartResultToJson(r);
}

std::vector<SupportedLanguage> GetSupportedLanguages(const Registry* reg) {
  // The fallback list is used only when there is no registry or no selection. A selected provider
  // with no languages yields an empty list, not the fallback.
  if (!reg) return FallbackSupportedLanguages();
  auto p = reg->GetSelected();
  if (!p) return FallbackSupportedLanguages();
  std::vector<SupportedLanguage> out;
  for (auto& l : (*p)->GetSupportedLanguages()) out.push_back({l.code, l.display_name, l.flag});
  return out;
}

OJson SupportedLanguagesToJson(const std::vector<SupportedLanguage>& v) {
  return JsonArray(v, SupportedLanguageToJson);
}

std::string TranscriptionLanguageOf(const std::optional<TranscriptionConfig>& stored) {
  // An absent config and an empty primary language both read as "auto".
  if (!stored || stored->primary_language.empty()) return "auto";
  return stored->primary_language;
}

TranscriptionConfig NormalizeTranscriptionConfig(const std::optional<TranscriptionConfig>& stored) {
  // An absent config gets "auto", true and a threshold of 0.4.
  if (!stored) return {"auto", true, 0.4};
  TranscriptionConfig c = *stored;
  if (c.primary_language.empty()) c.primary_language = "auto";
  // A threshold of exactly 0 counts as unset and becomes 0.4. The stored fallback flag is kept as
  // it is.
  if (c.confidence_threshold == 0) c.confidence_threshold = 0.4;
  return c;
}

Error SetTranscriptionLanguage(const Registry* reg, const std::string& code,
                               const std::function<Error(const std::string&)>& store_and_save) {
  bool known = false;
  // The match is exact and case-sensitive, and the scan does not stop early. With no registry or
  // selection, the code is checked against the fallback list.
  for (auto& l : GetSupportedLanguages(reg)) known = known || l.code == code;
  if (!known) return Errorf("unsupported language: %s", code);
  // Unlike SaveSettings, the error is printed and also returned.
  if (auto err = store_and_save(code)) {
    Printf("[ERROR] Failed to save transcription language: %v\n", err);
    return err;
  }
  Printf("[DEBUG] Transcription language saved: %s\n", code);
  return {};
}

Error SetTranscriptionConfig(const TranscriptionConfig& cfg,
                             const std::function<Error(const TranscriptionConfig&)>& store_and_save) {
  // cfg is not validated here; it goes to store_and_save exactly as given.
  if (auto err = store_and_save(cfg)) {
    Printf("[ERROR] Failed to save transcription config: %v\n", err);
    return err;
  }
  Printf("[DEBUG] Transcription config saved: lang=%s, fallback=%v, threshold=%.2f\n", cfg.primary_language,
         cfg.fallback_enabled, cfg.confidence_threshold);
  return {};
}

}  // namespace cw::stt
