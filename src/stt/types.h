#pragma once
// Records shared by every speech-to-text provider and its callers: statuses, languages,
// transcription events and the shapes handed to the interface.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"

namespace cw::stt {

// Provider status values.
inline constexpr const char* kStatusAvailable = "available";
inline constexpr const char* kStatusUnconfigured = "unconfigured";
inline constexpr const char* kStatusUnavailable = "unavailable";  // reported when nothing is selected

// Provider type: a network service; only these receive keys from the stored variables.
inline constexpr const char* kTypeAPI = "api";

struct Language {
  std::string code;
  std::string display_name;
  std::string flag;
  bool operator==(const Language&) const = default;
};

struct Word {
  std::string text;
  double start = 0;
  double end = 0;
  double confidence = 0;
};

// One message from a provider to its subscribers: partial (is_final false, error empty),
// final (is_final true) or error (error non-empty).
struct TranscriptionEvent {
  std::string id;
  std::string source;
  std::string text;
  bool is_final = false;
  double confidence = 0;
  std::vector<Word> words;
  std::chrono::system_clock::time_point timestamp;
  std::string error;
  std::string provider_id;
};

// Snapshot of a provider for display.
struct ProviderInfo {
  std::string id;
  std::string name;
  std::string type;
  std::string status;
  bool selected = false;
  bool needs_config = false;
  std::string config_hint;
  std::vector<Language> supported_languages;
  std::string current_language;
  std::string status_error;
  bool supports_language = false;
};

// One entry of the interface's language picker for the transcription preferences.
struct SupportedLanguage {
  std::string code;
  std::string label;
  std::string flag;
};

// The stored "transcription" preferences.
struct TranscriptionConfig {
  std::string primary_language;
  bool fallback_enabled = true;
  double confidence_threshold = 0;
};

struct HealthCheckStartResult {
  std::string provider_id;
  std::string provider_name;
  std::string provider_type;
  std::string language;
  std::string suggested_phrase;
};

// Interface shapes (JSON keys are part of the contract with the page).
OJson LanguageToJson(const Language& l);          // STTLanguage
OJson ProviderInfoToJson(const ProviderInfo& p);  // STTProviderInfo
OJson SupportedLanguageToJson(const SupportedLanguage& l);
OJson TranscriptionConfigToJson(const TranscriptionConfig& c);
// Reads the three keys; absent keys keep the record's defaults.
TranscriptionConfig TranscriptionConfigFromJson(const Json& j);
OJson HealthCheckStartResultToJson(const HealthCheckStartResult& r);
OJson WordToJson(const Word& w);

}  // namespace cw::stt
