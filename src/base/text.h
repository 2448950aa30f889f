#pragma once
// Small text helpers shared across the program.
#include <string>
#include <string_view>

namespace cw {

// At most the first n bytes of text followed by "..." when it is longer; the cut moves back to
// the start of a UTF-8 character so a character is never split.
std::string CutText(std::string_view text, size_t n);
// text without leading and trailing ASCII white space.
std::string TrimSpace(std::string_view s);

}  // namespace cw
