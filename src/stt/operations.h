#pragma once
// The application's speech-to-text operations, written against explicit inputs so the
// application object only forwards: the registry (nullptr before start-up finished), the
// user's stored settings, and callbacks that store and save the configuration.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "stt/registry.h"

namespace cw::stt {

inline constexpr const char* kDefaultProviderID = "elevenlabs";

// One entry of the stored "stt"/"settings" map.
struct ProviderSetting {
  std::string language;
  bool enabled = false;
};

// What start-up needs from the user configuration (absent configuration = nullptr).
struct StoredSettings {
  std::map<std::string, std::string> env_vars;      // the stored environment variables
  std::string selected_id;                          // "stt"/"selectedId" as stored (may be empty)
  std::map<std::string, ProviderSetting> settings;  // "stt"/"settings"
};

// Start-up: logs, creates the realtime provider through make_realtime, registers it, hands
// it the stored key, restores the selection and languages and falls back to "elevenlabs".
void InitProviders(Registry& reg, const std::function<ProviderPtr()>& make_realtime, const StoredSettings* stored);

// What the configuration must hold after a change of provider or language.
struct SettingsToSave {
  std::string selected_id;
  // provider id -> current language, for every provider with a non-empty language
  std::vector<std::pair<std::string, std::string>> languages;
};
SettingsToSave CollectSettings(const Registry& reg);
// Collects, lets store_and_save write the configuration, and prints the outcome; the
// outcome is not reported to the caller.
void SaveSettings(const Registry& reg, const std::function<Error(const SettingsToSave&)>& store_and_save);

// Bound operations. reg may be nullptr (before start-up finished).
OJson GetSTTProviders(const Registry* reg);
std::string GetSelectedSTTProviderID(const Registry* reg);
Error SetSelectedSTTProvider(Registry* reg, const std::string& id, const std::function<void()>& save);
OJson GetSTTLanguages(const Registry* reg);
std::string GetSTTLanguage(const Registry* reg);
// restart_open_streams is called only when the language really changed.
Error SetSTTLanguage(Registry* reg, const std::string& code, const std::function<void()>& save,
                     const std::function<void()>& restart_open_streams);
void RefreshSTTProviders(Registry* reg);
OJson GetSTTProviderByID(const Registry* reg, const std::string& id);  // null when unknown
// env_vars nullptr = no configuration: nothing happens.
void UpdateSTTAPIKeys(Registry* reg, const std::map<std::string, std::string>* env_vars);
OJson GetSelectedSTTProviderInfo(const Registry* reg);  // null when none selected
bool IsSTTProviderConfigured(const Registry* reg);
std::string GetSTTProviderStatus(const Registry* reg);
OJson GetSTTHealthCheckInfo(const Registry* reg);  // null when none selected
std::vector<SupportedLanguage> GetSupportedLanguages(const Registry* reg);
OJson SupportedLanguagesToJson(const std::vector<SupportedLanguage>& v);

// Transcription preferences. stored = the configuration's object (nullopt when absent).
std::string TranscriptionLanguageOf(const std::optional<TranscriptionConfig>& stored);
TranscriptionConfig NormalizeTranscriptionConfig(const std::optional<TranscriptionConfig>& stored);
// Validates against GetSupportedLanguages, then store_and_save (which sets the primary language,
// creating the preferences with fallback on and threshold 0.4 when absent, and saves).
Error SetTranscriptionLanguage(const Registry* reg, const std::string& code,
                               const std::function<Error(const std::string&)>& store_and_save);
Error SetTranscriptionConfig(const TranscriptionConfig& cfg,
                             const std::function<Error(const TranscriptionConfig&)>& store_and_save);

}  // namespace cw::stt
