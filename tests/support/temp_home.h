/*
 * Saves the previous HOME and XDG_DATA_HOME and points them inside a new directory. The destructor
 * restores each one, unsetting it if it was absent, and deletes the directory tree.
 */
#pragma once
// Points HOME (and the XDG data directory) at a fresh temporary directory for one test.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace cw::testing {

class TempHome {
 public:
  TempHome() {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/cw-home-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Save("HOME");
    Save("XDG_DATA_HOME");
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / ".local" / "share").c_str(), 1);
  }
  ~TempHome() {
    Restore("HOME", home_);
    Restore("XDG_DATA_HOME", xdg_);
    std::error_code ec;
    // The error_code overload keeps removal failures from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path configFile() const { return dir_ / ".cuewise" / "config.json"; }

 private:
  void Save(const char* name) {
    const char* v = std::getenv(name);
    (std::string(name) == "HOME" ? home_ : xdg_) = v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void Restore(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  }
  std::filesystem::path dir_;
  std::optional<std::string> home_, xdg_;
};

}  // namespace cw::testing
