/*
 * Linux versions of the launch helpers: detached launches go straight to SpawnDetached, and a URL
 * is handed to xdg-open once empty addresses and ones starting with a dash are refused.
 */
#include <string>

#include "base/gofmt.h"
#include "infrastructure/platform/open_url.h"
#include "infrastructure/platform/process.h"

namespace cw::platform {

Error LaunchDetached(const std::vector<std::string>& argv) { return SpawnDetached(argv); }

Error OpenURL(std::string_view url) {
  if (url.empty()) return NewError("empty address");
  // An argument starting with "-" would be read as an option by the handler.
  if (url.front() == '-') return Errorf("refusing to open %q", std::string(url));
  return LaunchDetached({"xdg-open", std::string(url)});
}

// The architecture is fixed at compile time from the compiler's target macros, and the system part
// is always "linux".
std::string PlatformString() {
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__i386__)
  const char* arch = "386";
#else
  const char* arch = "unknown";
#endif
  return std::string("linux/") + arch;
}

}  // namespace cw::platform
