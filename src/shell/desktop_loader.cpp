/*
 * Finds the desktop shell module next to the running executable and opens it with dlopen at most
 * once per process, under a mutex. Either the entry point or the reason it failed stays in
 * statics, so a failure is reported again on every later call without another attempt. Each
 * successful call asks the entry point for a new shell.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/gofmt.h"
#include "shell/desktop.h"

namespace cw::shell {

namespace {

std::filesystem::path ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // On failure the path has no directory part, so dlopen searches its usual library paths for the
  // bare file name.
  return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

Expected<std::unique_ptr<DesktopShell>> LoadDesktopShell(const DesktopShell::Options& opts) {
  // The toolkit cannot be unloaded: the module is opened once and never closed.
  static std::mutex mu;
  static NewDesktopShellFn make = nullptr;
  static std::string failure;
  std::lock_guard lk(mu);
  if (!make && failure.empty()) {
    auto path = ExecutableDir() / kDesktopModuleFile;
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      failure = e ? e : path.string() + ": cannot be loaded";
    } else if (!(make = reinterpret_cast<NewDesktopShellFn>(::dlsym(h, kDesktopModuleEntry)))) {
      failure = Sprintf("%s: no entry point %s", path.string(), kDesktopModuleEntry);
    }
  }
  if (!make) return Fail(Errorf("desktop shell unavailable: %s", failure));
  return std::unique_ptr<DesktopShell>(make(&opts));
}

}  // namespace cw::shell
