/*
 * Parses semantic version strings and orders them by precedence. ParseVersion splits a string into
 * major, minor and patch, kept as digit strings, plus pre-release identifiers, rejecting leading
 * zeros and stray characters. CompareVersions then compares the numeric parts by length and
 * digits, and the pre-release lists identifier by identifier.
 */
#include "updater/semver.h"

#include <optional>
#include <string>
#include <vector>

namespace cw::updater {

namespace {

struct Parsed {
  // These defaults make the short forms equal to their full forms: "1" and "1.0.0" compare equal.
  std::string major, minor = "0", patch = "0";
  // Views into the parsed input, valid only while that string lives.
  std::vector<std::string_view> pre;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

// A numeric part: digits, no leading zero unless it is "0". Consumes it from s.
std::optional<std::string> TakeNumber(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // "0" and "12" pass; "" and "012" fail.
  if (i == 0 || (i > 1 && s[0] == '0')) return std::nullopt;
  std::string n(s.substr(0, i));
  s.remove_prefix(i);
  return n;
}

// Dot-separated non-empty identifiers; numeric ones without leading zeros when strict.
std::optional<std::vector<std::string_view>> SplitIdents(std::string_view s, bool strictNumbers) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!IsIdentChar(c)) return std::nullopt;
    // Empty identifiers fail, so "1.0.0-" and "1.0.0-a..b" are invalid. Build identifiers, parsed
    // with strictNumbers false, may keep leading zeros.
    if (strictNumbers && id.size() > 1 && id[0] == '0' && AllDigits(id)) return std::nullopt;
    out.push_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::optional<Parsed> ParseVersion(std::string_view s) {
  Parsed p;
  auto major = TakeNumber(s);
  if (!major) return std::nullopt;
  p.major = *major;
  if (s.empty()) return p;
  // Example: for "1.2-rc", s is "-rc" after the minor and lacks '.', so a pre-release needs all
  // three numbers.
  if (s[0] != '.') return std::nullopt;
  s.remove_prefix(1);
  auto minor = TakeNumber(s);
  if (!minor) return std::nullopt;
  p.minor = *minor;
  if (s.empty()) return p;
  if (s[0] != '.') return std::nullopt;
  s.remove_prefix(1);
  auto patch = TakeNumber(s);
  if (!patch) return std::nullopt;
  p.patch = *patch;
  if (!s.empty() && s[0] == '-') {
    size_t end = s.find('+');
    // For s "-rc.1+b5", end is 5, so the length end-1 is 4 and the identifiers come from "rc.1".
    auto pre = SplitIdents(s.substr(1, end == std::string_view::npos ? end : end - 1), true);
    if (!pre) return std::nullopt;
    p.pre = *pre;
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  if (!s.empty() && s[0] == '+') {
    if (!SplitIdents(s.substr(1), false)) return std::nullopt;
    s = {};
  }
  if (!s.empty()) return std::nullopt;
  return p;
}

// Numbers of any length, compared without converting: longer is larger (no leading zeros).
int CompareNumbers(std::string_view a, std::string_view b) {
  // Example: "10" beats "9" by length alone.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int ComparePrerelease(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return 0;
    return a.empty() ? 1 : -1;  // a release ranks above any of its pre-releases
  }
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // Example: "alpha" < "alpha.1" < "alpha.beta", and "2" < "10" numerically.
    bool an = AllDigits(a[i]), bn = AllDigits(b[i]);
    int c;
    if (an && bn) c = CompareNumbers(a[i], b[i]);
    else if (an != bn) c = an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    else c = a[i] < b[i] ? -1 : (a[i] > b[i] ? 1 : 0);
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

bool IsValidVersion(std::string_view v) { return ParseVersion(v).has_value(); }

int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = ParseVersion(a), pb = ParseVersion(b);
  if (!pa || !pb) {
    if (!pa && !pb) return 0;
    return pa ? 1 : -1;
  }
  if (int c = CompareNumbers(pa->major, pb->major)) return c;
  if (int c = CompareNumbers(pa->minor, pb->minor)) return c;
  if (int c = CompareNumbers(pa->patch, pb->patch)) return c;
  return ComparePrerelease(pa->pre, pb->pre);
}

}  // namespace cw::updater
