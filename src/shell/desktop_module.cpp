// The desktop shell module: WebKitGTK window and its overlay behaviour behind the
// toolkit-free DesktopShell interface. Everything else it uses comes from the program.
#include "base/json.h"
#include "infrastructure/window/x11_window.h"
#include "shell/desktop.h"
#include "shell/webkit_shell.h"

namespace cw::shell {
namespace {

// Adapts a WebKitShell to the DesktopShell interface, and every Shell method forwards unchanged.
// It also owns the X11Window built around that shell until TakeWindow hands it away.
class WebKitDesktop : public DesktopShell {
 public:
  // shell_ is declared before window_, so it is constructed first and the window can be given it.
  // The window is then handed back to the shell through SetWindow. Destruction runs in reverse, so
  // the window goes before the shell.
  explicit WebKitDesktop(const Options& o) : shell_(ShellOptions(o)) {
    window_ = std::make_unique<window::X11Window>(shell_);
    shell_.SetWindow(window_.get());
  }

  Error Run(const OperationTable& ops, const std::function<void()>& onStart,
            const std::function<void()>& onStop) override {
    return shell_.Run(ops, onStart, onStop);
  }
  // After this, window_ is null. The caller's window still refers to shell_, so it must be
  // destroyed before this object.
  std::unique_ptr<window::Window> TakeWindow() override { return std::move(window_); }

  void Emit(const std::string& name, const Json& args) override { shell_.Emit(name, args); }
  void SetTitle(const std::string& title) override { shell_.SetTitle(title); }
  void SetAlwaysOnTop(bool on) override { shell_.SetAlwaysOnTop(on); }
  void Hide() override { shell_.Hide(); }
  void Quit() override { shell_.Quit(); }
  void ShowMessageDialog(const std::string& title, const std::string& message) override {
    shell_.ShowMessageDialog(title, message);
  }

 private:
  // Copies the three fields one by one, keeping WebKitShell's own option type out of the
  // toolkit-free interface.
  static WebKitShell::Options ShellOptions(const Options& o) {
    WebKitShell::Options wo;
    wo.ui = o.ui;
    wo.releasesPageURL = o.releasesPageURL;
    wo.checkForUpdates = o.checkForUpdates;
    return wo;
  }
  WebKitShell shell_;
  std::unique_ptr<window::X11Window> window_;
};

}  // namespace
}  // namespace cw::shell

// C linkage and default visibility let dlsym find it under the unmangled name the loader asks for.
// The caller owns the returned shell, and opts must not be null.
extern "C" __attribute__((visibility("default"))) cw::shell::DesktopShell* cw_new_desktop_shell(
    const cw::shell::DesktopShell::Options* opts) {
  return new cw::shell::WebKitDesktop(*opts);
}
