/*
 * Holds two fixed lists as function-local statics. Each is built once, on the first call, and
 * returned by reference, so callers share one copy and never own it.
 */
#include "stt/languages.h"

namespace cw::stt {

const std::vector<SupportedLanguage>& FallbackSupportedLanguages() {
  // The first entry, "auto", is the same code that TranscriptionLanguageOf and
  // NormalizeTranscriptionConfig use as their default.
  static const std::vector<SupportedLanguage> kList = {
      {"auto", "Auto-detect", "\U0001F310"},       {"en", "English", "\U0001F1EC\U0001F1E7"},
      {"uk", "Ukrainian", "\U0001F1FA\U0001F1E6"}, {"ru", "Russian", "\U0001F1F7\U0001F1FA"},
      {"de", "German", "\U0001F1E9\U0001F1EA"},    {"es", "Spanish", "\U0001F1EA\U0001F1F8"},
      {"fr", "French", "\U0001F1EB\U0001F1F7"},    {"pl", "Polish", "\U0001F1F5\U0001F1F1"},
  };
  return kList;
}

const std::vector<std::string>& TestPhrases() {
  // GetSTTHealthCheckInfo calls front() on this list, so it must never be empty.
  static const std::vector<std::string> kPhrases = {
      "Hello, this is a test of the speech recognition system.",
      "Testing one two three, can you hear me clearly?",
      "The quick brown fox jumps over the lazy dog.",
  };
  return kPhrases;
}

}  // namespace cw::stt
