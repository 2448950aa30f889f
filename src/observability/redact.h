#pragma once
// Scrubbing of text that leaves the machine in error reports: secrets, transcripts and the
// user's name inside file paths.
#include <string>
#include <string_view>

namespace cw::observability {

// Replaces every match of the redaction pattern (credentials after their key word, bearer
// tokens, quoted transcript/CV/vacancy texts; case-insensitive) by "[REDACTED]".
std::string Redact(std::string_view text);

// Replaces "/Users/<name>", "/home/<name>" and "<drive>:\Users\<name>" by "<HOME>".
std::string RewriteUserPath(std::string_view text);

}  // namespace cw::observability
