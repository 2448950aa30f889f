/*
 * Builds masked forms of keys and secrets. Each form reveals at most four bytes from each end.
 */
#include "base/mask.h"

namespace cw {

std::string MaskSecretForDisplay(std::string_view v) {
  if (v.size() <= 4) return "****";
  std::string out;
  // Eight three-byte marks, then the last 4 bytes, so "abcdef" ends in "cdef".
  for (int i = 0; i < 8; ++i) out += "\xE2\x80\xA2";
  out.append(v.substr(v.size() - 4));
  return out;
}

std::string MaskKeyRedacted(std::string_view k) {
  if (k.size() <= 4) return "[REDACTED]";
  return std::string(k.substr(0, 4)) + "...[REDACTED]";
}

std::string MaskKeyShort(std::string_view k) {
  if (k.empty()) return "not set";
  // From 1 to 8 bytes nothing is revealed, so the two 4-byte ends never overlap.
  if (k.size() <= 8) return "***";
  return std::string(k.substr(0, 4)) + "..." + std::string(k.substr(k.size() - 4));
}

}  // namespace cw
