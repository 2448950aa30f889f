#pragma once
// Shared pieces of the sign-in tests: a temporary auth file and tokens with chosen expiries.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "backend_double.h"
#include "base/clock.h"
#include "support/temp_home.h"

namespace cw::auth::test {

inline std::string Jwt(SysTime exp, const std::string& type = "access") {
  return backend::BackendDouble::MakeJWT("user-1", exp, type);
}

inline unsigned ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace cw::auth::test
