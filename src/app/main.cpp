// Program entry: built-in configuration, the application object, the shell.
#include <cstdlib>

#include "app/app.h"
#include "appconfig/appconfig.h"
#include "base/embedded.h"
#include "base/log.h"
#include "base/printer.h"
#include "infrastructure/audio/capturers.h"
#include "infrastructure/audio/pulse_session.h"
#include "infrastructure/screen/screen.h"
#include "infrastructure/window/x11_window.h"
#include "shell/browser_shell.h"
#include "shell/webkit_shell.h"

namespace cw {
extern const EmbeddedFile kUIFiles[];
}

namespace {

cw::LogLevel MapLevel(std::string level) {
  for (auto& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (level == "debug") return cw::LogLevel::kDebug;
  if (level == "warn") return cw::LogLevel::kWarn;
  if (level == "error") return cw::LogLevel::kError;
  return cw::LogLevel::kInfo;
}

bool HasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

}  // namespace

int main() {
  using namespace cw;
  auto ac = appconfig::Get();
  if (!ac) {
    Printf("%v\n", ac.error());
    return 1;
  }
  SetStderrLogLevel(MapLevel((*ac)->Observability.FileLog.Level));

  // Desktop or browser is decided before anything touches the toolkit: without a display
  // GTK cannot start, and the page is served to a browser instead.
  std::unique_ptr<shell::WebKitShell> desktop;
  AppOptions appOpts;
  if (HasDisplay()) {
    shell::WebKitShell::Options wo;
    wo.ui = kUIFiles;
    wo.releasesPageURL = (*ac)->Services.ReleasesPageURL;
    desktop = std::make_unique<shell::WebKitShell>(std::move(wo));
    auto win = std::make_unique<window::X11Window>(*desktop);
    desktop->SetWindow(win.get());
    appOpts.window = std::move(win);
  }
  // Both capturers follow the default devices of the audio server; screens come from X11.
  auto audioBackend = audio::NewPulseBackend(SystemClock());
  appOpts.speakerCapturer = std::make_shared<CapturerAdapter<audio::ScreenCaptureKitCapturer>>(
      std::make_unique<audio::ScreenCaptureKitCapturer>(audioBackend, SystemClock()));
  appOpts.micCapturer = std::make_shared<CapturerAdapter<audio::MicrophoneCapturer>>(
      std::make_unique<audio::MicrophoneCapturer>(audioBackend, SystemClock()));
  appOpts.screen = screen::NewX11Screen();
  App app(std::move(appOpts));
  shell::OperationTable ops;
  app.Bind(ops);
  auto [ctx, cancel] = WithCancel(Context::Background());

  Error err;
  bool served = false;
  if (desktop) {
    SetProcessEmitFunc([&desktop](const std::string& name, const Json& args) { desktop->Emit(name, args); });
    bool started = false;
    err = desktop->Run(
        ops,
        [&] {
          started = true;
          app.startup(ctx, desktop.get());
        },
        [&] { app.shutdown(ctx); });
    served = started || !err;
    if (!served) {
      LogWarn("no usable display; serving the interface to a browser", {{"err", err}});
      err = {};
    }
  }
  if (!served) {
    shell::BrowserShell::Options opts;
    opts.ui = kUIFiles;
    shell::BrowserShell sh(opts);
    SetProcessEmitFunc([&sh](const std::string& name, const Json& args) { sh.Emit(name, args); });
    err = sh.Run(
        ops, [&] { app.startup(ctx, &sh); }, [&] { app.shutdown(ctx); });
  }
  cancel();
  SetProcessEmitFunc(nullptr);
  if (err) {
    Printf("Error: %v\n", err);
    return 1;
  }
  return 0;
}
