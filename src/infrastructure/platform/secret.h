#pragma once
// Protection of secrets at rest with a per-user key that is kept apart from the files
// holding the protected values (Linux: AES-256-GCM; Windows: the OS's data protection).
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cw::platform {

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // Returns a text that is safe to store; IsProtected(result) is true.
  virtual Expected<std::string> Protect(std::string_view plain) = 0;
  virtual Expected<std::string> Unprotect(std::string_view stored) = 0;
};

// Protected texts start with this marker; anything else is an old plain value.
inline constexpr std::string_view kProtectedPrefix = "enc:v1:";
inline bool IsProtected(std::string_view s) { return s.substr(0, kProtectedPrefix.size()) == kProtectedPrefix; }

// The current user's protector. On Linux the 32-byte key lives in the user's data directory
// ($XDG_DATA_HOME or ~/.local/share)/Cuewise/secret.key, mode 0600, created on first use.
SecretProtector& UserSecretProtector();

// AES-256-GCM protector over an explicit key file (used by UserSecretProtector and tests).
std::unique_ptr<SecretProtector> NewFileKeyProtector(std::string key_path);

}  // namespace cw::platform
