#pragma once
#include <string>
#include <vector>

#include "stt/types.h"

namespace cw::stt {

// The picker list used only when no provider is selected.
const std::vector<SupportedLanguage>& FallbackSupportedLanguages();
// Phrases for the transcription test; the first is the one offered to the user.
const std::vector<std::string>& TestPhrases();

}  // namespace cw::stt
