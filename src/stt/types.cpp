/*
 * Converts the speech-to-text records into the JSON objects the page reads, and reads the stored
 * transcription preferences back. Each writer maps one struct field to one camel-case key, and
 * nested languages go through LanguageToJson.
 */
#include "stt/types.h"

#include "base/json.h"
#include "stt/json_array.h"

namespace cw::stt {

OJson LanguageToJson(const Language& l) {
  return OJson{{"code", l.code}, {"displayName", l.display_name}, {"flag", l.flag}};
}

OJson ProviderInfoToJson(const ProviderInfo& p) {
  OJson j;
  j["id"] = p.id;
  j["name"] = p.name;
  j["type"] = p.type;
  j["status"] = p.status;
  j["selected"] = p.selected;
  j["needsConfig"] = p.needs_config;
  j["configHint"] = p.config_hint;
  // Becomes an array built by JsonArray, with each language converted through LanguageToJson.
  j["supportedLanguages"] = JsonArray(p.supported_languages, LanguageToJson);
  j["currentLanguage"] = p.current_language;
  // statusError is written only when non-empty, so a healthy provider's object has no such key,
  // while every other key is always present.
  if (!p.status_error.empty()) j["statusError"] = p.status_error;
  j["supportsLanguage"] = p.supports_language;
  return j;
}

OJson SupportedLanguageToJson(const SupportedLanguage& l) {
  return OJson{{"code", l.code}, {"label", l.label}, {"flag", l.flag}};
}

OJson TranscriptionConfigToJson(const TranscriptionConfig& c) {
  return OJson{{"primaryLanguage", c.primary_language},
               {"fallbackEnabled", c.fallback_enabled},
               {"confidenceThreshold", c.confidence_threshold}};
}

TranscriptionConfig TranscriptionConfigFromJson(const Json& j) {
  TranscriptionConfig c;
  // A non-object such as null, an array or a string yields the defaults: empty language, fallback
  // on, threshold 0.
  if (!j.is_object()) return c;
  // A key is taken only when present with the right JSON type; for example
  // {"fallbackEnabled":"no"} leaves fallback_enabled true instead of failing.
  if (auto it = j.find("primaryLanguage"); it != j.end() && it->is_string()) c.primary_language = *it;
  if (auto it = j.find("fallbackEnabled"); it != j.end() && it->is_boolean()) c.fallback_enabled = *it;
  // Any JSON number, integer included, is read as a double, so 1 becomes 1.0.
  if (auto it = j.find("confidenceThreshold"); it != j.end() && it->is_number())
    c.confidence_threshold = it->get<double>();
  return c;
}

OJson HealthCheckStartResultToJson(const HealthCheckStartResult& r) {
  return OJson{{"providerId", r.provider_id},
               {"providerName", r.provider_name},
               {"providerType", r.provider_type},
               {"language", r.language},
               {"suggestedPhrase", r.suggested_phrase}};
}

OJson WordToJson(const Word& w) {
  return OJson{{"text", w.text}, {"start", w.start}, {"end", w.end}, {"confidence", w.confidence}};
}

}  // namespace cw::stt
