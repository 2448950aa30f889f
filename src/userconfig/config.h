#pragma once
// The user's settings and their file, ~/.cuewise/config.json. Every accessor supplies the
// default of an absent value; setters change memory only, SaveConfig writes the whole record.
// Thread-safe: one lock (the configuration lock) guards the record, and a save serialises
// under it.
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace cw::platform {
class SecretProtector;
}

namespace cw {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

struct ModelInfo {
  std::string id;
  bool isDefault = false;  // JSON "default"
  bool operator==(const ModelInfo&) const = default;
};
struct ProviderSetting {
  std::string model;
  std::vector<ModelInfo> customModels;
};
struct ProviderConfig {
  std::string selectedId;
  std::map<std::string, ProviderSetting> settings;
};
struct TranscriptionConfig {
  std::string primaryLanguage;
  bool fallbackEnabled = false;
  double confidenceThreshold = 0;
};
struct STTProviderSetting {
  std::string language;
  bool enabled = false;
  bool operator==(const STTProviderSetting&) const = default;
};
struct STTConfig {
  std::string selectedId;
  std::map<std::string, STTProviderSetting> settings;
};
struct AutoFreezeConfig {
  bool enabled = false;
  double minDuration = 0.1, maxDuration = 1, minInterval = 30, maxInterval = 180;
  bool operator==(const AutoFreezeConfig&) const = default;
};
struct EyeContactConfig {
  bool enabled = false;
  std::optional<double> noiseLevel;
  std::optional<AutoFreezeConfig> autoFreeze;
};
struct ContextToggles {
  std::map<std::string, bool> disabledPrompts;
};

// The record as stored; optional members are "absent when unset" or objects that may be absent.
struct ConfigData {
  std::string theme;
  std::optional<int> contextBunchCount;
  std::optional<ProviderConfig> provider;
  std::map<std::string, std::string> envVars;  // plain in memory
  std::optional<TranscriptionConfig> transcription;
  std::optional<STTConfig> stt;
  std::optional<EyeContactConfig> eyeContact;
  std::string activeVacancyId;
  std::optional<ContextToggles> contextToggles;
  std::string sessionMode;
  std::optional<bool> alwaysOnTop;
  std::optional<bool> captureInvisible;
  bool onboardingCompleted = false;
};

// The languages accepted when no speech-to-text provider is selected.
struct LanguageInfo {
  std::string code, name;
};
const std::vector<LanguageInfo>& DefaultTranscriptionLanguages();

class Config {
 public:
  Config() = default;
  explicit Config(ConfigData d) : d_(std::move(d)) {}

  ConfigData Data() const;

  std::string GetTheme() const;  // "dark" when empty
  void SetTheme(const std::string& theme);

  std::string GetProviderModel(const std::string& id) const;
  void SetProviderModel(const std::string& id, const std::string& model);
  std::vector<ModelInfo> GetCustomModels(const std::string& id) const;
  std::map<std::string, std::vector<ModelInfo>> GetAllCustomModels() const;
  void SetCustomModels(const std::string& id, const std::vector<ModelInfo>& models);
  std::string GetSelectedProviderID() const;
  void SetSelectedProviderID(const std::string& id);
  std::map<std::string, std::string> GetProviderModels() const;

  std::map<std::string, std::string> GetEnvVars() const;  // masked
  std::map<std::string, std::string> GetEnvVarsRaw() const;
  // Every stored variable is handed to the agents, so only portable names that do not change
  // how a program or its loader starts are accepted; the error says why not.
  Error SetEnvVar(const std::string& name, const std::string& value);
  void DeleteEnvVar(const std::string& name);

  int GetContextBunchCount() const;
  void SetContextBunchCount(int n);

  TranscriptionConfig GetTranscriptionConfig() const;
  void SetTranscriptionConfig(const std::string& language, bool fallback, double threshold);
  std::string GetTranscriptionLanguage() const;
  void SetTranscriptionLanguage(const std::string& code);
  bool GetFallbackEnabled() const;
  void SetFallbackEnabled(bool on);
  double GetConfidenceThreshold() const;
  void SetConfidenceThreshold(double x);

  std::pair<std::string, std::map<std::string, STTProviderSetting>> GetSTTConfig() const;
  void SetSTTConfig(const std::string& id, const std::map<std::string, STTProviderSetting>& settings);
  std::string GetSelectedSTTProvider() const;
  void SetSelectedSTTProvider(const std::string& id);
  std::string GetSTTProviderLanguage(const std::string& id) const;
  void SetSTTProviderLanguage(const std::string& id, const std::string& code);
  std::map<std::string, STTProviderSetting> GetSTTProviderSettings() const;

  EyeContactConfig GetEyeContactConfig() const;
  void SetEyeContactConfig(const EyeContactConfig& c);
  void ResetEyeContactDefaults();
  double GetEyeContactNoiseLevel() const;
  void SetEyeContactNoiseLevel(double x);
  AutoFreezeConfig GetAutoFreezeConfig() const;
  void SetAutoFreezeConfig(const AutoFreezeConfig& c);

  std::string GetActiveVacancyID() const;
  void SetActiveVacancyID(const std::string& id);
  bool IsContextItemDisabled(const std::string& id) const;
  void SetContextItemDisabled(const std::string& id, bool off);
  void CleanupStalePromptToggles(const std::set<std::string>& valid);

  std::string GetSessionMode() const;
  void SetSessionMode(const std::string& mode);
  bool GetAlwaysOnTop() const;
  void SetAlwaysOnTop(bool on);
  bool GetCaptureInvisible() const;
  void SetCaptureInvisible(bool on);
  // Whether "captureInvisible" was ever set (start-up distinguishes absent from true).
  std::optional<bool> CaptureInvisibleSetting() const;
  bool GetOnboardingCompleted() const;
  void SetOnboardingCompleted(bool on);

  // Protected values that could not be decrypted (e.g. the key was lost): written back
  // unchanged so they are not destroyed, but not usable.
  void SetLockedEnvVars(std::map<std::string, std::string> v);

  // Serialises the record as stored in the file (values of envVars protected).
  Expected<std::string> Serialize(platform::SecretProtector& p) const;

 private:
  mutable std::mutex mu_;
  ConfigData d_;
  std::map<std::string, std::string> locked_env_;
};

Expected<std::filesystem::path> getConfigPath();
Error ensureConfigDir();
// A missing file yields an empty Config. A file that exists but cannot be read or parsed is
// renamed aside (config.json.broken-<time>) so a later save cannot destroy it; the error
// says where it went.
Expected<std::unique_ptr<Config>> LoadConfig(platform::SecretProtector& p);
Expected<std::unique_ptr<Config>> LoadConfig();
Error SaveConfig(const Config& c, platform::SecretProtector& p);
Error SaveConfig(const Config& c);

// Parses the file's text (exposed for tests).
Expected<ConfigData> ParseConfigJSON(std::string_view text, platform::SecretProtector& p,
                                     std::map<std::string, std::string>* locked);

}  // namespace cw

namespace cw {
// JSON forms of the parts of the record. The file and the page share them; the file is
// written through the ordered forms so keys keep their documented order. Reading tolerates
// a missing or mistyped object (it reads as absent) but not a mistyped value inside one.
void to_json(Json& j, const ModelInfo& m);
void to_json(OJson& j, const ModelInfo& m);
void from_json(const Json& j, ModelInfo& m);
void to_json(Json& j, const AutoFreezeConfig& a);
void to_json(OJson& j, const AutoFreezeConfig& a);
void from_json(const Json& j, AutoFreezeConfig& a);
void to_json(Json& j, const TranscriptionConfig& t);
void to_json(OJson& j, const TranscriptionConfig& t);
void from_json(const Json& j, TranscriptionConfig& t);
void to_json(OJson& j, const ProviderSetting& s);
void from_json(const Json& j, ProviderSetting& s);
void to_json(OJson& j, const ProviderConfig& p);
void from_json(const Json& j, ProviderConfig& p);
void to_json(OJson& j, const STTProviderSetting& s);
void from_json(const Json& j, STTProviderSetting& s);
void to_json(OJson& j, const STTConfig& s);
void from_json(const Json& j, STTConfig& s);
void to_json(OJson& j, const EyeContactConfig& e);
void from_json(const Json& j, EyeContactConfig& e);
void to_json(OJson& j, const ContextToggles& t);
void from_json(const Json& j, ContextToggles& t);
}  // namespace cw
