/*
 * Holds the user's settings in ConfigData behind one mutex and maps them to and from
 * ~/.cuewise/config.json. Getters return defaults for absent values without storing them, and
 * setters create the optional sub-objects they need. Serialize writes only the fields that are set
 * and stores environment values through the SecretProtector. ParseConfigJSON reverses this and
 * keeps values it cannot unprotect as locked, so they are written back unchanged. LoadConfig moves
 * aside a file it cannot read or parse, and the to_json and from_json pairs at the end let the
 * JSON library convert the nested types.
 */
#include "userconfig/config.h"

#include <algorithm>

#include "base/fileutil.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "base/mask.h"
#include "base/printer.h"
#include "base/timefmt.h"
#include "infrastructure/platform/process.h"
#include "infrastructure/platform/secret.h"

namespace cw {
namespace {

constexpr const char* kDefaultSTT = "elevenlabs";

// Positional: language "auto", fallback on, threshold 0.4, in the order SetTranscriptionConfig
// also uses.
TranscriptionConfig DefaultTranscription() { return {"auto", true, 0.4}; }

// Reads key into out when present and not null; a value of the wrong type throws, which the
// loader reports as a parse failure.
template <class T>
void Get(const Json& j, const char* key, T* out) {
  // The JSON library's get throws on a type mismatch; ParseConfigJSON's try block turns that into
  // an error, also when the throw comes from a nested from_json.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) *out = it->get<T>();
}
template <class T>
void Get(const Json& j, const char* key, std::optional<T>* out) {
  // Chosen over the plain overload for optional fields: a present value sets the optional, while a
  // missing or null one leaves it unset.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) *out = it->get<T>();
}
// An object member that is missing or not an object reads as absent.
template <class T>
void GetObject(const Json& j, const char* key, std::optional<T>* out) {
  // Unlike Get, a wrong type is ignored here: "provider": 3 leaves provider unset.
  if (auto it = j.find(key); it != j.end() && it->is_object()) *out = it->get<T>();
}
template <class T>
void GetMap(const Json& j, const char* key, std::map<std::string, T>* out) {
  // Entries merge into the existing map; a value of the wrong type throws.
  if (auto it = j.find(key); it != j.end() && it->is_object())
    for (auto& [k, v] : it->items()) (*out)[k] = v.template get<T>();
}

}  // namespace

const std::vector<LanguageInfo>& DefaultTranscriptionLanguages() {
  // Built once on the first call; initialisation of the static is thread-safe.
  static const std::vector<LanguageInfo> langs = {{"auto", "Auto-detect"}, {"en", "English"}, {"uk", "Ukrainian"},
                                                  {"ru", "Russian"},       {"de", "German"},  {"es", "Spanish"},
                                                  {"fr", "French"},        {"pl", "Polish"}};
  return langs;
}

ConfigData Config::Data() const {
  std::lock_guard lk(mu_);
  return d_;
}

std::string Config::GetTheme() const {
  std::lock_guard lk(mu_);
  // An empty theme reads as "dark" but stays empty, so Serialize omits it.
  return d_.theme.empty() ? "dark" : d_.theme;
}
void Config::SetTheme(const std::string& theme) {
  std::lock_guard lk(mu_);
  d_.theme = theme;
}

std::string Config::GetProviderModel(const std::string& id) const {
  std::lock_guard lk(mu_);
  if (!d_.provider) return "";
  auto it = d_.provider->settings.find(id);
  return it == d_.provider->settings.end() ? "" : it->second.model;
}
void Config::SetProviderModel(const std::string& id, const std::string& model) {
  std::lock_guard lk(mu_);
  // A missing provider object is created empty so the model can be stored.
  if (!d_.provider) d_.provider.emplace();
  d_.provider->settings[id].model = model;
}
std::vector<ModelInfo> Config::GetCustomModels(const std::string& id) const {
  std::lock_guard lk(mu_);
  if (!d_.provider) return {};
  auto it = d_.provider->settings.find(id);
  return it == d_.provider->settings.end() ? std::vector<ModelInfo>{} : it->second.customModels;
}
std::map<std::string, std::vector<ModelInfo>> Config::GetAllCustomModels() const {
  std::lock_guard lk(mu_);
  std::map<std::string, std::vector<ModelInfo>> out;
  // Providers with no custom models are left out.
  if (d_.provider)
    for (auto& [id, s] : d_.provider->settings)
      if (!s.customModels.empty()) out[id] = s.customModels;
  return out;
}
void Config::SetCustomModels(const std::string& id, const std::vector<ModelInfo>& models) {
  std::lock_guard lk(mu_);
  if (!d_.provider) d_.provider.emplace();
  d_.provider->settings[id].customModels = models;
}
std::string Config::GetSelectedProviderID() const {
  std::lock_guard lk(mu_);
  return d_.provider ? d_.provider->selectedId : "";
}
void Config::SetSelectedProviderID(const std::string& id) {
  std::lock_guard lk(mu_);
  if (!d_.provider) d_.provider.emplace();
  d_.provider->selectedId = id;
}
std::map<std::string, std::string> Config::GetProviderModels() const {
  std::lock_guard lk(mu_);
  std::map<std::string, std::string> out;
  if (d_.provider)
    for (auto& [id, s] : d_.provider->settings) out[id] = s.model;
  return out;
}

std::map<std::string, std::string> Config::GetEnvVars() const {
  std::lock_guard lk(mu_);
  std::map<std::string, std::string> out;
  // Values are masked for display; GetEnvVarsRaw returns the plain ones.
  for (auto& [k, v] : d_.envVars) out[k] = MaskSecretForDisplay(v);
  return out;
}
std::map<std::string, std::string> Config::GetEnvVarsRaw() const {
  std::lock_guard lk(mu_);
  return d_.envVars;
}
Error Config::SetEnvVar(const std::string& name, const std::string& value) {
  if (Error e = platform::CheckUserEnvName(name)) return e;
  // Environment values are C strings, so a NUL would cut the value short.
  if (value.find('\0') != std::string::npos) return Errorf("invalid value for %s: it contains a NUL byte", name);
  std::lock_guard lk(mu_);
  d_.envVars[name] = value;
  // Taking the name out of the locked set means its unreadable stored value is no longer carried
  // along.
  locked_env_.erase(name);
  return {};
}
void Config::DeleteEnvVar(const std::string& name) {
  std::lock_guard lk(mu_);
  d_.envVars.erase(name);
  // Without erasing it from locked_env_, Serialize would write the old stored value back and the
  // variable would return on the next load.
  locked_env_.erase(name);
}
void Config::SetLockedEnvVars(std::map<std::string, std::string> v) {
  std::lock_guard lk(mu_);
  // Replaces the whole set; LoadConfig calls it with the values that could not be unprotected.
  locked_env_ = std::move(v);
}

int Config::GetContextBunchCount() const {
  std::lock_guard lk(mu_);
  // 5 when never set.
  return d_.contextBunchCount.value_or(5);
}
void Config::SetContextBunchCount(int n) {
  std::lock_guard lk(mu_);
  // Example: 12 is stored as 10, and -3 as 0.
  d_.contextBunchCount = std::clamp(n, 0, 10);
}

TranscriptionConfig Config::GetTranscriptionConfig() const {
  std::lock_guard lk(mu_);
  // With no stored object the defaults apply; with one, an empty language reads as "auto" and a
  // threshold of exactly 0 reads as 0.4.
  if (!d_.transcription) return DefaultTranscription();
  TranscriptionConfig t = *d_.transcription;
  if (t.primaryLanguage.empty()) t.primaryLanguage = "auto";
  if (t.confidenceThreshold == 0) t.confidenceThreshold = 0.4;
  return t;
}
void Config::SetTranscriptionConfig(const std::string& language, bool fallback, double threshold) {
  std::lock_guard lk(mu_);
  // Stored as given; the empty and zero substitutions happen only when reading.
  d_.transcription = TranscriptionConfig{language, fallback, threshold};
}
std::string Config::GetTranscriptionLanguage() const {
  std::lock_guard lk(mu_);
  if (!d_.transcription || d_.transcription->primaryLanguage.empty()) return "auto";
  return d_.transcription->primaryLanguage;
}
void Config::SetTranscriptionLanguage(const std::string& code) {
  std::lock_guard lk(mu_);
  if (!d_.transcription) d_.transcription = TranscriptionConfig{"", true, 0.4};
  d_.transcription->primaryLanguage = code;
}
bool Config::GetFallbackEnabled() const {
  std::lock_guard lk(mu_);
  // Fallback reads as on while no transcription object exists.
  return d_.transcription ? d_.transcription->fallbackEnabled : true;
}
void Config::SetFallbackEnabled(bool on) {
  std::lock_guard lk(mu_);
  if (!d_.transcription) d_.transcription = TranscriptionConfig{"auto", true, 0.4};
  d_.transcription->fallbackEnabled = on;
}
double Config::GetConfidenceThreshold() const {
  std::lock_guard lk(mu_);
  // The same 0 to 0.4 rule as in GetTranscriptionConfig.
  if (!d_.transcription || d_.transcription->confidenceThreshold == 0) return 0.4;
  return d_.transcription->confidenceThreshold;
}
void Config::SetConfidenceThreshold(double x) {
  std::lock_guard lk(mu_);
  if (!d_.transcription) d_.transcription = TranscriptionConfig{"auto", true, 0.4};
  d_.transcription->confidenceThreshold = x;
}

std::pair<std::string, std::map<std::string, STTProviderSetting>> Config::GetSTTConfig() const {
  std::lock_guard lk(mu_);
  // With no stt object this returns the default provider and no settings; an empty selected id
  // also reads as the default.
  if (!d_.stt) return {kDefaultSTT, {}};
  return {d_.stt->selectedId.empty() ? kDefaultSTT : d_.stt->selectedId, d_.stt->settings};
}
void Config::SetSTTConfig(const std::string& id, const std::map<std::string, STTProviderSetting>& settings) {
  std::lock_guard lk(mu_);
  // Replaces the whole stt object, including every per-provider setting.
  d_.stt = STTConfig{id, settings};
}
std::string Config::GetSelectedSTTProvider() const {
  std::lock_guard lk(mu_);
  if (!d_.stt || d_.stt->selectedId.empty()) return kDefaultSTT;
  return d_.stt->selectedId;
}
void Config::SetSelectedSTTProvider(const std::string& id) {
  std::lock_guard lk(mu_);
  if (!d_.stt) d_.stt.emplace();
  d_.stt->selectedId = id;
}
std::string Config::GetSTTProviderLanguage(const std::string& id) const {
  std::lock_guard lk(mu_);
  if (!d_.stt) return "";
  auto it = d_.stt->settings.find(id);
  return it == d_.stt->settings.end() ? "" : it->second.language;
}
void Config::SetSTTProviderLanguage(const std::string& id, const std::string& code) {
  std::lock_guard lk(mu_);
  // A newly created object names the default provider explicitly, so the default is also written
  // to the file.
  if (!d_.stt) d_.stt = STTConfig{kDefaultSTT, {}};
  d_.stt->settings[id].language = code;
}
std::map<std::string, STTProviderSetting> Config::GetSTTProviderSettings() const {
  std::lock_guard lk(mu_);
  return d_.stt ? d_.stt->settings : std::map<std::string, STTProviderSetting>{};
}

EyeContactConfig Config::GetEyeContactConfig() const {
  std::lock_guard lk(mu_);
  return d_.eyeContact.value_or(EyeContactConfig{});
}
void Config::SetEyeContactConfig(const EyeContactConfig& c) {
  std::lock_guard lk(mu_);
  d_.eyeContact = c;
}
void Config::ResetEyeContactDefaults() {
  std::lock_guard lk(mu_);
  // Only enabled survives; noise level and auto-freeze are cleared so their getters fall back to
  // 0.5 and AutoFreezeConfig{}.
  bool enabled = d_.eyeContact ? d_.eyeContact->enabled : false;
  d_.eyeContact = EyeContactConfig{enabled, std::nullopt, std::nullopt};
}
double Config::GetEyeContactNoiseLevel() const {
  std::lock_guard lk(mu_);
  // 0.5 while no noise level is stored.
  return d_.eyeContact && d_.eyeContact->noiseLevel ? *d_.eyeContact->noiseLevel : 0.5;
}
void Config::SetEyeContactNoiseLevel(double x) {
  std::lock_guard lk(mu_);
  if (!d_.eyeContact) d_.eyeContact.emplace();
  d_.eyeContact->noiseLevel = x;
}
AutoFreezeConfig Config::GetAutoFreezeConfig() const {
  std::lock_guard lk(mu_);
  // AutoFreezeConfig{} while no auto-freeze object is stored; a stored one may hold zeros, see its
  // from_json below.
  return d_.eyeContact && d_.eyeContact->autoFreeze ? *d_.eyeContact->autoFreeze : AutoFreezeConfig{};
}
void Config::SetAutoFreezeConfig(const AutoFreezeConfig& c) {
  std::lock_guard lk(mu_);
  if (!d_.eyeContact) d_.eyeContact.emplace();
  d_.eyeContact->autoFreeze = c;
}

std::string Config::GetActiveVacancyID() const {
  std::lock_guard lk(mu_);
  return d_.activeVacancyId;
}
void Config::SetActiveVacancyID(const std::string& id) {
  std::lock_guard lk(mu_);
  d_.activeVacancyId = id;
}
bool Config::IsContextItemDisabled(const std::string& id) const {
  std::lock_guard lk(mu_);
  if (!d_.contextToggles) return false;
  auto it = d_.contextToggles->disabledPrompts.find(id);
  // An entry stored as false counts as enabled.
  return it != d_.contextToggles->disabledPrompts.end() && it->second;
}
void Config::SetContextItemDisabled(const std::string& id, bool off) {
  std::lock_guard lk(mu_);
  // Disabling stores true, and enabling erases the key; the toggles object stays even when it is
  // empty.
  if (off) {
    if (!d_.contextToggles) d_.contextToggles.emplace();
    d_.contextToggles->disabledPrompts[id] = true;
  } else if (d_.contextToggles) {
    d_.contextToggles->disabledPrompts.erase(id);
  }
}
void Config::CleanupStalePromptToggles(const std::set<std::string>& valid) {
  std::lock_guard lk(mu_);
  if (!d_.contextToggles) return;
  // Drops toggles for ids outside valid: with valid {"a"}, toggles for "a" and "b" leave only "a".
  std::erase_if(d_.contextToggles->disabledPrompts, [&](const auto& p) { return !valid.count(p.first); });
}

std::string Config::GetSessionMode() const {
  std::lock_guard lk(mu_);
  return d_.sessionMode.empty() ? "free" : d_.sessionMode;
}
void Config::SetSessionMode(const std::string& mode) {
  std::lock_guard lk(mu_);
  // Any other value, such as "pro", is stored as "free".
  d_.sessionMode = (mode == "free" || mode == "paid") ? mode : "free";
}
bool Config::GetAlwaysOnTop() const {
  std::lock_guard lk(mu_);
  // On when never set.
  return d_.alwaysOnTop.value_or(true);
}
void Config::SetAlwaysOnTop(bool on) {
  std::lock_guard lk(mu_);
  d_.alwaysOnTop = on;
}
bool Config::GetCaptureInvisible() const {
  std::lock_guard lk(mu_);
  return d_.captureInvisible.value_or(true);
}
// Unset when the user never chose, unlike GetCaptureInvisible, which reads that case as true.
std::optional<bool> Config::CaptureInvisibleSetting() const {
  std::lock_guard lk(mu_);
  return d_.captureInvisible;
}
void Config::SetCaptureInvisible(bool on) {
  std::lock_guard lk(mu_);
  d_.captureInvisible = on;
}
bool Config::GetOnboardingCompleted() const {
  std::lock_guard lk(mu_);
  return d_.onboardingCompleted;
}
void Config::SetOnboardingCompleted(bool on) {
  std::lock_guard lk(mu_);
  d_.onboardingCompleted = on;
}

Expected<std::string> Config::Serialize(platform::SecretProtector& p) const {
  std::lock_guard lk(mu_);
  OJson j = OJson::object();
  if (!d_.theme.empty()) j["theme"] = d_.theme;
  if (d_.contextBunchCount) j["contextBunchCount"] = *d_.contextBunchCount;
  if (d_.provider) j["provider"] = *d_.provider;
  // Entered when either map has entries, so locked values alone are still written.
  if (!d_.envVars.empty() || !locked_env_.empty()) {
    // Locked values go in first, as stored; a readable value of the same name replaces its locked
    // one.
    std::map<std::string, std::string> stored = locked_env_;
    for (auto& [k, v] : d_.envVars) {
      auto enc = p.Protect(v);
      // One failed Protect fails the whole serialisation, so SaveConfig writes nothing.
      if (!enc) return Fail(Errorf("protect %s: %w", k, enc.error()));
      stored[k] = *enc;
    }
    j["envVars"] = stored;
  }
  if (d_.transcription) j["transcription"] = *d_.transcription;
  if (d_.stt) j["stt"] = *d_.stt;
  if (d_.eyeContact) j["eyeContact"] = *d_.eyeContact;
  if (!d_.activeVacancyId.empty()) j["activeVacancyId"] = d_.activeVacancyId;
  if (d_.contextToggles) j["contextToggles"] = *d_.contextToggles;
  if (!d_.sessionMode.empty()) j["sessionMode"] = d_.sessionMode;
  if (d_.alwaysOnTop) j["alwaysOnTop"] = *d_.alwaysOnTop;
  if (d_.captureInvisible) j["captureInvisible"] = *d_.captureInvisible;
  // Only true is written; false leaves the key out.
  if (d_.onboardingCompleted) j["onboardingCompleted"] = true;
  try {
    // dump throws on text that is not valid UTF-8.
    return j.dump(2);
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
}

Expected<ConfigData> ParseConfigJSON(std::string_view text, platform::SecretProtector& p,
                                     std::map<std::string, std::string>* locked) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  // Any other JSON value, such as a list, is refused before any field is read.
  if (!j.is_object()) return Fail(NewError("config is not a JSON object"));
  ConfigData d;
  std::map<std::string, std::string> stored;
  try {
    Get(j, "theme", &d.theme);
    Get(j, "contextBunchCount", &d.contextBunchCount);
    GetObject(j, "provider", &d.provider);
    // Environment values are read in their stored form here and unprotected below.
    GetMap(j, "envVars", &stored);
    GetObject(j, "transcription", &d.transcription);
    GetObject(j, "stt", &d.stt);
    GetObject(j, "eyeContact", &d.eyeContact);
    Get(j, "activeVacancyId", &d.activeVacancyId);
    GetObject(j, "contextToggles", &d.contextToggles);
    Get(j, "sessionMode", &d.sessionMode);
    Get(j, "alwaysOnTop", &d.alwaysOnTop);
    Get(j, "captureInvisible", &d.captureInvisible);
    Get(j, "onboardingCompleted", &d.onboardingCompleted);
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
  for (auto& [k, v] : stored) {
    // A name that fails the check is dropped entirely, neither used nor kept locked, so the next
    // save leaves it out.
    if (Error e = platform::CheckUserEnvName(k)) {
      Printf("[WARN] Ignoring stored variable: %v\n", e);
      continue;
    }
    auto plain = p.Unprotect(v);
    if (plain) {
      d.envVars[k] = *plain;
    } else {
      Printf("[WARN] Stored value of %s cannot be read (%v); it is kept but not used\n", k, plain.error());
      // The stored text is kept so a later save writes it back unchanged; with no locked map it is
      // dropped.
      if (locked) (*locked)[k] = v;
    }
  }
  return d;
}

Expected<std::filesystem::path> getConfigPath() {
  auto home = HomeDir();
  if (!home) return Fail(Errorf("failed to get home directory: %w", home.error()));
  return *home / ".cuewise" / "config.json";
}

Error ensureConfigDir() {
  auto home = HomeDir();
  if (!home) return Errorf("failed to get home directory: %w", home.error());
  // The directory gets 0755, while SaveConfig writes the file itself with 0600.
  if (auto e = MakeDirs(*home / ".cuewise", 0755)) return Errorf("failed to create config directory: %w", e);
  return {};
}

namespace {

// Moves an unusable file out of the way so that no later save overwrites the user's data.
std::string KeepAside(const std::filesystem::path& path) {
  auto now = std::chrono::system_clock::now();
  // Colons and dashes are removed from the stamp, so the file name contains neither; colons are
  // not allowed in Windows file names.
  std::string stamp = FormatRFC3339At(now, 0, false);
  std::erase(stamp, ':');
  std::erase(stamp, '-');
  auto aside = path.string() + ".broken-" + stamp;
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  // A failed rename leaves the file where it was; either outcome is appended to the load error.
  if (ec) return "; it could not be kept aside: " + ec.message();
  return "; the file was kept as " + aside;
}

}  // namespace

Expected<std::unique_ptr<Config>> LoadConfig(platform::SecretProtector& p) {
  auto path = getConfigPath();
  if (!path) return Fail(path.error());
  auto text = ReadFile(*path);
  if (!text) {
    // No file yet: a default Config, which a later save writes out.
    if (IsNotExist(text.error())) return std::make_unique<Config>();
    // Any other read failure also moves the file aside, so the next save starts a fresh file
    // instead of overwriting it.
    return Fail(Errorf("failed to read config file: %w%s", text.error(), KeepAside(*path)));
  }
  std::map<std::string, std::string> locked;
  auto data = ParseConfigJSON(*text, p, &locked);
  if (!data) return Fail(Errorf("failed to parse config file: %w%s", data.error(), KeepAside(*path)));
  auto c = std::make_unique<Config>(std::move(*data));
  // The locked set is installed after construction so that Serialize carries those values.
  c->SetLockedEnvVars(std::move(locked));
  return c;
}

Expected<std::unique_ptr<Config>> LoadConfig() { return LoadConfig(platform::UserSecretProtector()); }

Error SaveConfig(const Config& c, platform::SecretProtector& p) {
  // Snapshot and write under one lock so that concurrent saves land in order.
  static std::mutex save_mu;
  // The static mutex covers every SaveConfig call in the process, through both overloads.
  std::lock_guard lk(save_mu);
  if (auto e = ensureConfigDir()) return e;
  auto path = getConfigPath();
  if (!path) return path.error();
  auto text = c.Serialize(p);
  if (!text) return Errorf("failed to serialize config: %w", text.error());
  if (auto e = WriteFileAtomic(*path, *text, 0600)) return Errorf("failed to write config file: %w", e);
  Printf("[DEBUG] Config saved to: %s\n", path->string());
  return {};
}

Error SaveConfig(const Config& c) { return SaveConfig(c, platform::UserSecretProtector()); }

}  // namespace cw

namespace cw {
namespace {

template <class J>
void ModelToJson(J& j, const ModelInfo& m) {
  j = J{{"id", m.id}};
  // "default" is written only when true, and from_json reads its absence as the ModelInfo default.
  if (m.isDefault) j["default"] = true;
}
template <class J>
void AutoFreezeToJson(J& j, const AutoFreezeConfig& a) {
  j = J{{"enabled", a.enabled},
        {"minDuration", a.minDuration},
        {"maxDuration", a.maxDuration},
        {"minInterval", a.minInterval},
        {"maxInterval", a.maxInterval}};
}
template <class J>
void TranscriptionToJson(J& j, const TranscriptionConfig& t) {
  j = J{{"primaryLanguage", t.primaryLanguage},
        {"fallbackEnabled", t.fallbackEnabled},
        {"confidenceThreshold", t.confidenceThreshold}};
}

}  // namespace

void to_json(Json& j, const ModelInfo& m) { ModelToJson(j, m); }
void to_json(OJson& j, const ModelInfo& m) { ModelToJson(j, m); }
void from_json(const Json& j, ModelInfo& m) {
  // Each from_json resets its target first, so keys missing from the object keep the type's
  // defaults instead of earlier values.
  m = ModelInfo{};
  Get(j, "id", &m.id);
  Get(j, "default", &m.isDefault);
}

void to_json(Json& j, const AutoFreezeConfig& a) { AutoFreezeToJson(j, a); }
void to_json(OJson& j, const AutoFreezeConfig& a) { AutoFreezeToJson(j, a); }
// Keys missing from a stored object read as 0, not as the defaults (which apply only to a
// missing object).
void from_json(const Json& j, AutoFreezeConfig& a) {
  a = AutoFreezeConfig{false, 0, 0, 0, 0};
  Get(j, "enabled", &a.enabled);
  Get(j, "minDuration", &a.minDuration);
  Get(j, "maxDuration", &a.maxDuration);
  Get(j, "minInterval", &a.minInterval);
  Get(j, "maxInterval", &a.maxInterval);
}

void to_json(Json& j, const TranscriptionConfig& t) { TranscriptionToJson(j, t); }
void to_json(OJson& j, const TranscriptionConfig& t) { TranscriptionToJson(j, t); }
void from_json(const Json& j, TranscriptionConfig& t) {
  t = TranscriptionConfig{};
  Get(j, "primaryLanguage", &t.primaryLanguage);
  Get(j, "fallbackEnabled", &t.fallbackEnabled);
  Get(j, "confidenceThreshold", &t.confidenceThreshold);
}

void to_json(OJson& j, const ProviderSetting& s) {
  j = OJson::object();
  // An empty model and an empty custom list are both left out, so an unused setting writes as {}.
  if (!s.model.empty()) j["model"] = s.model;
  if (!s.customModels.empty()) j["customModels"] = s.customModels;
}
void from_json(const Json& j, ProviderSetting& s) {
  s = ProviderSetting{};
  Get(j, "model", &s.model);
  // A customModels value that is not a list is ignored.
  if (auto it = j.find("customModels"); it != j.end() && it->is_array())
    for (auto& m : *it) s.customModels.push_back(m.get<ModelInfo>());
}

void to_json(OJson& j, const ProviderConfig& p) {
  j = OJson::object();
  if (!p.selectedId.empty()) j["selectedId"] = p.selectedId;
  if (!p.settings.empty()) j["settings"] = p.settings;
}
void from_json(const Json& j, ProviderConfig& p) {
  p = ProviderConfig{};
  Get(j, "selectedId", &p.selectedId);
  GetMap(j, "settings", &p.settings);
}

void to_json(OJson& j, const STTProviderSetting& s) {
  j = OJson::object();
  if (!s.language.empty()) j["language"] = s.language;
  // "enabled" appears only when true.
  if (s.enabled) j["enabled"] = true;
}
void from_json(const Json& j, STTProviderSetting& s) {
  s = STTProviderSetting{};
  Get(j, "language", &s.language);
  Get(j, "enabled", &s.enabled);
}

void to_json(OJson& j, const STTConfig& s) {
  j = OJson::object();
  if (!s.selectedId.empty()) j["selectedId"] = s.selectedId;
  if (!s.settings.empty()) j["settings"] = s.settings;
}
void from_json(const Json& j, STTConfig& s) {
  s = STTConfig{};
  Get(j, "selectedId", &s.selectedId);
  GetMap(j, "settings", &s.settings);
}

void to_json(OJson& j, const EyeContactConfig& e) {
  j = OJson::object();
  // enabled is always written, while noise level and auto-freeze appear only when set.
  j["enabled"] = e.enabled;
  if (e.noiseLevel) j["noiseLevel"] = *e.noiseLevel;
  if (e.autoFreeze) j["autoFreeze"] = *e.autoFreeze;
}
void from_json(const Json& j, EyeContactConfig& e) {
  e = EyeContactConfig{};
  Get(j, "enabled", &e.enabled);
  Get(j, "noiseLevel", &e.noiseLevel);
  // A non-object autoFreeze reads as unset, so GetAutoFreezeConfig falls back to its default.
  GetObject(j, "autoFreeze", &e.autoFreeze);
}

void to_json(OJson& j, const ContextToggles& t) {
  j = OJson::object();
  if (!t.disabledPrompts.empty()) j["disabledPrompts"] = t.disabledPrompts;
}
void from_json(const Json& j, ContextToggles& t) {
  t = ContextToggles{};
  GetMap(j, "disabledPrompts", &t.disabledPrompts);
}

}  // namespace cw
