#pragma once
// Masked forms of keys and secrets: a key is never shown or logged in plain.
#include <string>
#include <string_view>

namespace cw {

// Shown to the user: "••••••••" + the last 4 bytes, or "****" for 4 bytes or fewer.
std::string MaskSecretForDisplay(std::string_view v);
// In provider log lines: "[REDACTED]" for 4 characters or fewer, else the first 4 + "...[REDACTED]".
std::string MaskKeyRedacted(std::string_view k);
// In transcription log lines: first 4 + "..." + last 4 when longer than 8; "***" for 1…8;
// "not set" when empty.
std::string MaskKeyShort(std::string_view k);

}  // namespace cw
