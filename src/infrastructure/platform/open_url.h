#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cw::platform {

// Starts a program detached from this process (it may outlive the program and is never
// left as a zombie). argv[0] is searched on the PATH; arguments are passed as they are,
// never through a shell. Fails when the program cannot be started.
Error LaunchDetached(const std::vector<std::string>& argv);

// Opens a URL with the desktop's default handler.
Error OpenURL(std::string_view url);

// Operating system and architecture of this build joined by "/", e.g. "linux/amd64".
std::string PlatformString();

}  // namespace cw::platform
