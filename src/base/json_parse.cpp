/*
 * Parses outside JSON in two passes. A cheap scan measures the nesting depth, and only text within
 * the limit reaches the library parser, whose exceptions become errors. Plain and key-ordered
 * values share one template.
 */
#include "base/json_parse.h"

#include "base/json.h"

namespace cw {

int JsonNestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  // Brackets inside strings count nothing, and an escaped quote does not end the string. A stray
  // closer never drives depth below zero.
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          // Stops at the first opener past the limit. With limit 64, the 65th level returns 65
          // without reading further.
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

namespace {
template <class J>
Expected<J> parseLimited(std::string_view text, int maxDepth) {
  if (JsonNestingDepth(text, maxDepth) > maxDepth) return Fail(NewError("json nested too deeply"));
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
}
}  // namespace

Expected<Json> ParseJson(std::string_view text, int maxDepth) { return parseLimited<Json>(text, maxDepth); }
Expected<OJson> ParseOrderedJson(std::string_view text, int maxDepth) { return parseLimited<OJson>(text, maxDepth); }

}  // namespace cw
