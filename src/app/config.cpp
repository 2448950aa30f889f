/*
 * Holds the user's settings behind one mutex, fills in defaults on read, and converts them to and
 * from a JSON file under the home directory. Every Config getter and setter takes mu_, so Data
 * returns a consistent copy and Serialize works from one snapshot. LoadConfig parses the file and
 * unprotects stored environment values through a SecretProtector; values it cannot unprotect are
 * kept in their stored form and written back unchanged. A missing file gives default settings,
 * while an unreadable or unparsable one is renamed aside before the error is returned. SaveConfig
 * serializes and writes atomically under its own lock.
 */
#include "app/config.h"

#include <algorithm>

#include "base/fileutil.h"
#include "base/gofmt.h"
#include "base/mask.h"
#include "base/printer.h"
#include "base/timefmt.h"
#include "infrastructure/platform/secret.h"

namespace cw {
namespace {

constexpr const char* kDefaultSTT = "elevenlabs";

// The language is "auto", fallback is on and the threshold is 0.4. The getters below return these
// same values when nothing is stored.
TranscriptionConfig DefaultTranscription() { return {"auto", true, 0.4}; }

// Writes "default" only when it is true, so a round trip through ParseConfigJSON gives back false
// for an absent key.
OJson ModelsJSON(const std::vector<ModelInfo>& models) {
  OJson a = OJson::array();
  for (auto& m : models) {
    OJson o;
    o["id"] = m.id;
    if (m.isDefault) o["default"] = true;
    a.push_back(std::move(o));
  }
  return a;
}

// A missing or null key leaves *out untouched, so the caller's default survives. A value of the
// wrong type throws from get<T>, and ParseConfigJSON catches that.
template <class T>
void Get(const Json& j, const char* key, T* out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) *out = it->get<T>();
}

}  // namespace

const std::vector<LanguageInfo>& DefaultTranscriptionLanguages() {
  // A function-local static is built once, on first call, and the same vector is shared by every
  // later call.
  static const std::vector<LanguageInfo> langs = {
      {"auto", "Auto-detect"}, {"en", "English"}, {"uk", "Ukrainian"}, {"ru", "Russian"},
      {"de", "German"},        {"es", "Spanish"}, {"fr", "French"},    {"pl", "Polish"}};
  return langs;
}

ConfigData Config::Data() const {
  std::lock_guard lk(mu_);
  return d_;
}

std::string Config::GetTheme() const {
  std::lock_guard lk(mu_);
  // An empty theme, whether never set or set to "", reads as "dark".
  return d_.theme.empty() ? "dark" : d_.theme;
}
void Config::SetTheme(const std::string& theme) {
  std::lock_guard lk(mu_);
  d_.theme = theme;
}

std::string Config::GetProviderModel(const std::string& id) const {
  std::lock_guard lk(mu_);
  // Returns "" both when no provider section exists and when the id has no entry. Callers cannot
  // tell those two cases apart.
  if (!d_.provider) return "";
  auto it = d_.provider->settings.find(id);
  return it == d_.provider->settings.end() ? "" : it->second.model;
}
void Config::SetProviderModel(const std::string& id, const std::string& model) {
  std::lock_guard lk(mu_);
  // Setters create the provider section on demand. Getters never do, so reading never adds an
  // empty "provider" object to the saved file.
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
  // Providers with an empty list are left out, so an empty map means no provider has custom
  // models.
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
  // Values are masked for display. Locked entries, those that could not be unprotected, appear in
  // neither this map nor GetEnvVarsRaw.
  for (auto& [k, v] : d_.envVars) out[k] = MaskSecretForDisplay(v);
  return out;
}
std::map<std::string, std::string> Config::GetEnvVarsRaw() const {
  std::lock_guard lk(mu_);
  return d_.envVars;
}
void Config::SetEnvVar(const std::string& name, const std::string& value) {
  std::lock_guard lk(mu_);
  d_.envVars[name] = value;
  // A new value replaces any locked stored value of the same name. Without this erase, Serialize
  // would still write the new value, but the stale entry would linger in locked_env_.
  locked_env_.erase(name);
}
void Config::DeleteEnvVar(const std::string& name) {
  std::lock_guard lk(mu_);
  d_.envVars.erase(name);
  // Erasing from both maps makes the name disappear from the next saved file, including a value
  // that could not be read.
  locked_env_.erase(name);
}
void Config::SetLockedEnvVars(std::map<std::string, std::string> v) {
  std::lock_guard lk(mu_);
  locked_env_ = std::move(v);
}

int Config::GetContextBunchCount() const {
  std::lock_guard lk(mu_);
  // An unset count reads as 5.
  return d_.contextBunchCount.value_or(5);
}
void Config::SetContextBunchCount(int n) {
  std::lock_guard lk(mu_);
  // Out-of-range input is pulled into 0..10, so 15 is stored as 10 and -3 as 0. Values loaded from
  // the file are taken as stored; only this setter clamps.
  d_.contextBunchCount = std::clamp(n, 0, 10);
}

TranscriptionConfig Config::GetTranscriptionConfig() const {
  std::lock_guard lk(mu_);
  if (!d_.transcription) return DefaultTranscription();
  TranscriptionConfig t = *d_.transcription;
  if (t.primaryLanguage.empty()) t.primaryLanguage = "auto";
  // A stored threshold of exactly 0 counts as unset. Setting 0 therefore reads back as 0.4.
  if (t.confidenceThreshold == 0) t.confidenceThreshold = 0.4;
  return t;
}
void Config::SetTranscriptionConfig(const std::string& language, bool fallback, double threshold) {
  std::lock_guard lk(mu_);
  d_.transcription = TranscriptionConfig{language, fallback, threshold};
}
std::string Config::GetTranscriptionLanguage() const {
  std::lock_guard lk(mu_);
  if (!d_.transcription || d_.transcription->primaryLanguage.empty()) return "auto";
  return d_.transcription->primaryLanguage;
}
void Config::SetTranscriptionLanguage(const std::string& code) {
  std::lock_guard lk(mu_);
  // Creates the section with an empty language, which GetTranscriptionLanguage still reads as
  // "auto" until this line sets the code.
  if (!d_.transcription) d_.transcription = TranscriptionConfig{"", true, 0.4};
  d_.transcription->primaryLanguage = code;
}
bool Config::GetFallbackEnabled() const {
  std::lock_guard lk(mu_);
  return d_.transcription ? d_.transcription->fallbackEnabled : true;
}
void Config::SetFallbackEnabled(bool on) {
  std::lock_guard lk(mu_);
  if (!d_.transcription) d_.transcription = TranscriptionConfig{"auto", true, 0.4};
  d_.transcription->fallbackEnabled = on;
}
double Config::GetConfidenceThreshold() const {
  std::lock_guard lk(mu_);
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
  if (!d_.stt) return {kDefaultSTT, {}};
  // An empty selected id falls back to the default provider id, while the settings map is returned
  // as stored.
  return {d_.stt->selectedId.empty() ? kDefaultSTT : d_.stt->selectedId, d_.stt->settings};
}
void Config::SetSTTConfig(const std::string& id, const std::map<std::string, STTProviderSetting>& settings) {
  std::lock_guard lk(mu_);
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
  // Creating the section here also selects the default provider, so the saved file holds an
  // explicit selectedId.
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
  // Only the enabled flag survives. Clearing noiseLevel and autoFreeze makes the getters return
  // 0.5 and a default AutoFreezeConfig.
  bool enabled = d_.eyeContact ? d_.eyeContact->enabled : false;
  d_.eyeContact = EyeContactConfig{enabled, std::nullopt, std::nullopt};
}
double Config::GetEyeContactNoiseLevel() const {
  std::lock_guard lk(mu_);
  return d_.eyeContact && d_.eyeContact->noiseLevel ? *d_.eyeContact->noiseLevel : 0.5;
}
void Config::SetEyeContactNoiseLevel(double x) {
  std::lock_guard lk(mu_);
  if (!d_.eyeContact) d_.eyeContact.emplace();
  d_.eyeContact->noiseLevel = x;
}
AutoFreezeConfig Config::GetAutoFreezeConfig() const {
  std::lock_guard lk(mu_);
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
  // An entry stored as false counts the same as no entry: the item is enabled.
  return it != d_.contextToggles->disabledPrompts.end() && it->second;
}
void Config::SetContextItemDisabled(const std::string& id, bool off) {
  std::lock_guard lk(mu_);
  // Enabling erases the key rather than storing false, so the toggles map only ever grows through
  // disabled items.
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
  // Keeps only ids present in valid. An empty set therefore removes every toggle.
  std::erase_if(d_.contextToggles->disabledPrompts, [&](const auto& p) { return !valid.count(p.first); });
}

std::string Config::GetSessionMode() const {
  std::lock_guard lk(mu_);
  return d_.sessionMode.empty() ? "free" : d_.sessionMode;
}
void Config::SetSessionMode(const std::string& mode) {
  std::lock_guard lk(mu_);
  // Anything other than "free" or "paid" is stored as "free", so "trial" becomes "free".
  d_.sessionMode = (mode == "free" || mode == "paid") ? mode : "free";
}
bool Config::GetAlwaysOnTop() const {
  std::lock_guard lk(mu_);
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
// Unlike GetCaptureInvisible, this keeps unset apart from an explicit choice, so a caller can tell
// whether the user ever picked a value.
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
  // Unset or empty fields are left out rather than written as empty values, so parsing the file
  // back yields the same defaults the getters apply.
  if (!d_.theme.empty()) j["theme"] = d_.theme;
  if (d_.contextBunchCount) j["contextBunchCount"] = *d_.contextBunchCount;
  if (d_.provider) {
    OJson pj = OJson::object();
    if (!d_.provider->selectedId.empty()) pj["selectedId"] = d_.provider->selectedId;
    if (!d_.provider->settings.empty()) {
      OJson s = OJson::object();
      for (auto& [id, ps] : d_.provider->settings) {
        OJson e = OJson::object();
        if (!ps.model.empty()) e["model"] = ps.model;
        if (!ps.customModels.empty()) e["customModels"] = ModelsJSON(ps.customModels);
        s[id] = std::move(e);
      }
      pj["settings"] = std::move(s);
    }
    j["provider"] = std::move(pj);
  }
  if (!d_.envVars.empty() || !locked_env_.empty()) {
    // Starts from the locked values in their stored form. Each readable value is then protected
    // and written over them, so a name present in both maps saves the current value.
    std::map<std::string, std::string> stored = locked_env_;
    for (auto& [k, v] : d_.envVars) {
      auto enc = p.Protect(v);
      // One value that cannot be protected fails the whole save, so no partial file is written.
      if (!enc) return Fail(Errorf("protect %s: %w", k, enc.error()));
      stored[k] = *enc;
    }
    OJson e = OJson::object();
    for (auto& [k, v] : stored) e[k] = v;
    j["envVars"] = std::move(e);
  }
  if (d_.transcription) {
    j["transcription"] = OJson{{"primaryLanguage", d_.transcription->primaryLanguage},
                               {"fallbackEnabled", d_.transcription->fallbackEnabled},
                               {"confidenceThreshold", d_.transcription->confidenceThreshold}};
  }
  if (d_.stt) {
    OJson sj = OJson::object();
    if (!d_.stt->selectedId.empty()) sj["selectedId"] = d_.stt->selectedId;
    if (!d_.stt->settings.empty()) {
      OJson s = OJson::object();
      for (auto& [id, ss] : d_.stt->settings) {
        OJson e = OJson::object();
        if (!ss.language.empty()) e["language"] = ss.language;
        // enabled is written only when true; on load, an absent key leaves the parsed default.
        if (ss.enabled) e["enabled"] = true;
        s[id] = std::move(e);
      }
      sj["settings"] = std::move(s);
    }
    j["stt"] = std::move(sj);
  }
  if (d_.eyeContact) {
    OJson e = OJson::object();
    e["enabled"] = d_.eyeContact->enabled;
    if (d_.eyeContact->noiseLevel) e["noiseLevel"] = *d_.eyeContact->noiseLevel;
    if (auto& af = d_.eyeContact->autoFreeze) {
      e["autoFreeze"] = OJson{{"enabled", af->enabled},
                              {"minDuration", af->minDuration},
                              {"maxDuration", af->maxDuration},
                              {"minInterval", af->minInterval},
                              {"maxInterval", af->maxInterval}};
    }
    j["eyeContact"] = std::move(e);
  }
  if (!d_.activeVacancyId.empty()) j["activeVacancyId"] = d_.activeVacancyId;
  if (d_.contextToggles) {
    OJson t = OJson::object();
    if (!d_.contextToggles->disabledPrompts.empty()) {
      OJson m = OJson::object();
      for (auto& [k, v] : d_.contextToggles->disabledPrompts) m[k] = v;
      t["disabledPrompts"] = std::move(m);
    }
    j["contextToggles"] = std::move(t);
  }
  if (!d_.sessionMode.empty()) j["sessionMode"] = d_.sessionMode;
  if (d_.alwaysOnTop) j["alwaysOnTop"] = *d_.alwaysOnTop;
  if (d_.captureInvisible) j["captureInvisible"] = *d_.captureInvisible;
  // Written only when true. Since Get leaves the field alone on a missing key, an absent key reads
  // back as false.
  if (d_.onboardingCompleted) j["onboardingCompleted"] = true;
  try {
    // Indented by two spaces. dump can throw, for example on text that is not valid UTF-8, and
    // that becomes an error instead of an escaping exception.
    return j.dump(2);
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
}

// Any type mismatch in the JSON throws and is caught below, so one bad field fails the whole
// parse. Sections that are present but not objects are skipped instead.
Expected<ConfigData> ParseConfigJSON(std::string_view text, platform::SecretProtector& p,
                                     std::map<std::string, std::string>* locked) {
  try {
    Json j = Json::parse(text);
    if (!j.is_object()) return Fail(NewError("config is not a JSON object"));
    ConfigData d;
    Get(j, "theme", &d.theme);
    if (j.contains("contextBunchCount") && !j["contextBunchCount"].is_null())
      d.contextBunchCount = j["contextBunchCount"].get<int>();
    if (auto it = j.find("provider"); it != j.end() && it->is_object()) {
      ProviderConfig pc;
      Get(*it, "selectedId", &pc.selectedId);
      if (auto s = it->find("settings"); s != it->end() && s->is_object()) {
        for (auto& [id, v] : s->items()) {
          ProviderSetting ps;
          Get(v, "model", &ps.model);
          if (auto cm = v.find("customModels"); cm != v.end() && cm->is_array())
            for (auto& m : *cm) {
              ModelInfo mi;
              Get(m, "id", &mi.id);
              Get(m, "default", &mi.isDefault);
              ps.customModels.push_back(mi);
            }
          pc.settings[id] = ps;
        }
      }
      d.provider = pc;
    }
    if (auto it = j.find("envVars"); it != j.end() && it->is_object()) {
      for (auto& [k, v] : it->items()) {
        // A non-string value throws here and fails the parse. A string that cannot be unprotected
        // only warns; it goes to *locked, when given, so Serialize can write it back.
        std::string stored = v.get<std::string>();
        auto plain = p.Unprotect(stored);
        if (plain) {
          d.envVars[k] = *plain;
        } else {
          Printf("[WARN] Stored value of %s cannot be read (%v); it is kept but not used\n", k, plain.error());
          if (locked) (*locked)[k] = stored;
        }
      }
    }
    if (auto it = j.find("transcription"); it != j.end() && it->is_object()) {
      TranscriptionConfig t;
      Get(*it, "primaryLanguage", &t.primaryLanguage);
      Get(*it, "fallbackEnabled", &t.fallbackEnabled);
      Get(*it, "confidenceThreshold", &t.confidenceThreshold);
      d.transcription = t;
    }
    if (auto it = j.find("stt"); it != j.end() && it->is_object()) {
      STTConfig s;
      Get(*it, "selectedId", &s.selectedId);
      if (auto st = it->find("settings"); st != it->end() && st->is_object())
        for (auto& [id, v] : st->items()) {
          STTProviderSetting ss;
          Get(v, "language", &ss.language);
          Get(v, "enabled", &ss.enabled);
          s.settings[id] = ss;
        }
      d.stt = s;
    }
    if (auto it = j.find("eyeContact"); it != j.end() && it->is_object()) {
      EyeContactConfig e;
      Get(*it, "enabled", &e.enabled);
      if (it->contains("noiseLevel") && !(*it)["noiseLevel"].is_null()) e.noiseLevel = (*it)["noiseLevel"].get<double>();
      if (auto af = it->find("autoFreeze"); af != it->end() && af->is_object()) {
        // Starts from zeros and false, so any key missing from the file reads as 0 or off.
        AutoFreezeConfig a{false, 0, 0, 0, 0};
        Get(*af, "enabled", &a.enabled);
        Get(*af, "minDuration", &a.minDuration);
        Get(*af, "maxDuration", &a.maxDuration);
        Get(*af, "minInterval", &a.minInterval);
        Get(*af, "maxInterval", &a.maxInterval);
        e.autoFreeze = a;
      }
      d.eyeContact = e;
    }
    Get(j, "activeVacancyId", &d.activeVacancyId);
    if (auto it = j.find("contextToggles"); it != j.end() && it->is_object()) {
      ContextToggles t;
      if (auto m = it->find("disabledPrompts"); m != it->end() && m->is_object())
        for (auto& [k, v] : m->items()) t.disabledPrompts[k] = v.get<bool>();
      d.contextToggles = t;
    }
    Get(j, "sessionMode", &d.sessionMode);
    if (j.contains("alwaysOnTop") && !j["alwaysOnTop"].is_null()) d.alwaysOnTop = j["alwaysOnTop"].get<bool>();
    if (j.contains("captureInvisible") && !j["captureInvisible"].is_null())
      d.captureInvisible = j["captureInvisible"].get<bool>();
    Get(j, "onboardingCompleted", &d.onboardingCompleted);
    return d;
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
}

Expected<std::filesystem::path> getConfigPath() {
  auto home = HomeDir();
  if (!home) return Fail(Errorf("failed to get home directory: %w", home.error()));
  // The path is home/.cuewise/config.json; ensureConfigDir creates its parent folder.
  return *home / ".cuewise" / "config.json";
}

Error ensureConfigDir() {
  auto home = HomeDir();
  if (!home) return Errorf("failed to get home directory: %w", home.error());
  if (auto e = MakeDirs(*home / ".cuewise", 0755)) return Errorf("failed to create config directory: %w", e);
  return {};
}

namespace {

// Moves an unusable file out of the way so that no later save overwrites the user's data.
std::string KeepAside(const std::filesystem::path& path) {
  auto now = std::chrono::system_clock::now();
  // Colons and hyphens are removed from the timestamp, so the suffix holds only digits and letters
  // that any file system accepts in a name.
  std::string stamp = FormatRFC3339At(now, 0, false);
  std::erase(stamp, ':');
  std::erase(stamp, '-');
  auto aside = path.string() + ".broken-" + stamp;
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  // The result is appended to the load error's message, so the user learns either where the file
  // went or why it stayed.
  if (ec) return "; it could not be kept aside: " + ec.message();
  return "; the file was kept as " + aside;
}

}  // namespace

Expected<std::unique_ptr<Config>> LoadConfig(platform::SecretProtector& p) {
  auto path = getConfigPath();
  if (!path) return Fail(path.error());
  auto text = ReadFile(*path);
  if (!text) {
    // Only a file that does not exist gives defaults. Any other read failure moves the file aside
    // and fails, so a later save cannot overwrite it.
    if (IsNotExist(text.error())) return std::make_unique<Config>();
    return Fail(Errorf("failed to read config file: %w%s", text.error(), KeepAside(*path)));
  }
  std::map<std::string, std::string> locked;
  auto data = ParseConfigJSON(*text, p, &locked);
  if (!data) return Fail(Errorf("failed to parse config file: %w%s", data.error(), KeepAside(*path)));
  auto c = std::make_unique<Config>(std::move(*data));
  // Values that could not be unprotected are handed to the new Config, so the next save keeps
  // them.
  c->SetLockedEnvVars(std::move(locked));
  return c;
}

// Uses the current user's protector, so values are unprotected only for the account that saved
// them.
Expected<std::unique_ptr<Config>> LoadConfig() { return LoadConfig(platform::UserSecretProtector()); }

Error SaveConfig(const Config& c, platform::SecretProtector& p) {
  // Snapshot and write under one lock so that concurrent saves land in order.
  static std::mutex save_mu;
  std::lock_guard lk(save_mu);
  // The directory is created on every save, which lets the first save succeed on a machine without
  // the folder.
  if (auto e = ensureConfigDir()) return e;
  auto path = getConfigPath();
  if (!path) return path.error();
  auto text = c.Serialize(p);
  if (!text) return Errorf("failed to serialize config: %w", text.error());
  // Written with mode 0600 because the file holds the protected environment values.
  if (auto e = WriteFileAtomic(*path, *text, 0600)) return Errorf("failed to write config file: %w", e);
  Printf("[DEBUG] Config saved to: %s\n", path->string());
  return {};
}

Error SaveConfig(const Config& c) { return SaveConfig(c, platform::UserSecretProtector()); }

}  // namespace cw

namespace cw {

void to_json(Json& j, const ModelInfo& m) {
  j = Json{{"id", m.id}};
  if (m.isDefault) j["default"] = true;
}
void from_json(const Json& j, ModelInfo& m) {
  // Resets the whole object first, so keys missing from j give defaults instead of values left
  // over from an earlier use of m.
  m = ModelInfo{};
  Get(j, "id", &m.id);
  Get(j, "default", &m.isDefault);
}
void to_json(Json& j, const AutoFreezeConfig& a) {
  j = Json{{"enabled", a.enabled},
           {"minDuration", a.minDuration},
           {"maxDuration", a.maxDuration},
           {"minInterval", a.minInterval},
           {"maxInterval", a.maxInterval}};
}
void from_json(const Json& j, AutoFreezeConfig& a) {
  // Like ParseConfigJSON, starts every field at zero or false before reading the keys that are
  // present.
  a = AutoFreezeConfig{false, 0, 0, 0, 0};
  Get(j, "enabled", &a.enabled);
  Get(j, "minDuration", &a.minDuration);
  Get(j, "maxDuration", &a.maxDuration);
  Get(j, "minInterval", &a.minInterval);
  Get(j, "maxInterval", &a.maxInterval);
}
void to_json(Json& j, const TranscriptionConfig& t) {
  j = Json{{"primaryLanguage", t.primaryLanguage},
           {"fallbackEnabled", t.fallbackEnabled},
           {"confidenceThreshold", t.confidenceThreshold}};
}
void from_json(const Json& j, TranscriptionConfig& t) {
  t = TranscriptionConfig{};
  Get(j, "primaryLanguage", &t.primaryLanguage);
  Get(j, "fallbackEnabled", &t.fallbackEnabled);
  Get(j, "confidenceThreshold", &t.confidenceThreshold);
}

}  // namespace cw
