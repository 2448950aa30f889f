#pragma once
// Parsing JSON that comes from outside the process (the page, peers, agents, files). A deeply
// nested value would exhaust a thread's stack while it is parsed, copied or destroyed, so the
// nesting depth is checked before the parser sees the text.
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"

namespace cw {

// Far above any message the program reads, far below what a thread's stack can hold.
inline constexpr int kMaxJsonDepth = 64;

// The deepest nesting of arrays and objects in text (strings skipped); stops counting once
// limit is passed, so it never reads more than it must to say "too deep".
int JsonNestingDepth(std::string_view text, int limit = kMaxJsonDepth);

// Parses text, refusing a value nested deeper than maxDepth ("json nested too deeply") and
// malformed text (the parser's message). Never throws.
Expected<Json> ParseJson(std::string_view text, int maxDepth = kMaxJsonDepth);
Expected<OJson> ParseOrderedJson(std::string_view text, int maxDepth = kMaxJsonDepth);

}  // namespace cw
