#pragma once
// The desktop shell (a window hosting the page in a web view) lives in a module of its own,
// loaded only when a display is there, so that the program in browser mode never maps the
// toolkit's and web view's libraries.
#include <functional>
#include <memory>
#include <string>

#include "base/embedded.h"
#include "base/error.h"
#include "infrastructure/window/window.h"
#include "shell/shell.h"

namespace cw::shell {

class DesktopShell : public Shell {
 public:
  struct Options {
    const EmbeddedFile* ui = nullptr;       // the page's files
    std::string releasesPageURL;            // Help › Release Notes (disabled when empty)
    std::function<void()> checkForUpdates;  // Help › Check for Updates… (disabled when absent)
  };

  // Opens the display and runs the window; see WebKitShell::Run. Fails before calling
  // onStart when there is no usable display.
  virtual Error Run(const OperationTable& ops, const std::function<void()>& onStart,
                    const std::function<void()>& onStop) = 0;
  // The window's overlay behaviour, for the application object; handed over once, and
  // must not outlive this shell.
  virtual std::unique_ptr<window::Window> TakeWindow() = 0;
};

// The module's file name, looked for in the executable's directory.
inline constexpr const char* kDesktopModuleFile = "libcuewise-desktop.so";
// The module's one entry point: a new shell, owned by the caller.
inline constexpr const char* kDesktopModuleEntry = "cw_new_desktop_shell";
using NewDesktopShellFn = DesktopShell* (*)(const DesktopShell::Options*);

// Loads the module (once; it stays loaded) and makes a shell; the error says why not.
Expected<std::unique_ptr<DesktopShell>> LoadDesktopShell(const DesktopShell::Options& opts);

}  // namespace cw::shell
