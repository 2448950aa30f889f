#include "observability/redact.h"

#include <re2/re2.h>

namespace cw::observability {
namespace {

// One alternation, tried left to right at the leftmost position that matches.
// Quoted texts may contain escaped quotes (JSON-encoded transcripts), which must not end them
// early and leave the rest of the text in the report.
constexpr const char* kRedactPattern =
    R"re((?i)authorization\s*:\s*bearer\s+[a-z0-9._\-]+)re"
    R"re(|bearer\s+[a-z0-9._\-]+)re"
    R"re(|"?(?:access[_\-]?token|refresh[_\-]?token|token|password|secret|api[_\-]?key|authorization|dsn)"?)re"
    R"re(\s*[:=]\s*"?[^"'\s,}]+"?)re"
    R"re(|(?:secret|token|password|api[_\-]?key)\s*=\s*\S+)re"
    R"re(|"?(?:transcript|cv[_\-]?text|vacancy[_\-]?text)"?\s*[:=]\s*"(?:[^"\\]|\\.)*"?)re";

const RE2& RedactRE() {
  static const RE2 re(kRedactPattern);
  return re;
}

const RE2& UsersRE() {
  static const RE2 re(R"(/Users/[^/\\]+)");
  return re;
}
const RE2& HomeRE() {
  static const RE2 re(R"(/home/[^/\\]+)");
  return re;
}
const RE2& DriveUsersRE() {
  static const RE2 re(R"([A-Za-z]:\\Users\\[^/\\]+)");
  return re;
}

}  // namespace

std::string Redact(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, RedactRE(), "[REDACTED]");
  return out;
}

std::string RewriteUserPath(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, UsersRE(), "<HOME>");
  RE2::GlobalReplace(&out, HomeRE(), "<HOME>");
  RE2::GlobalReplace(&out, DriveUsersRE(), "<HOME>");
  return out;
}

}  // namespace cw::observability
