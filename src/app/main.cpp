// Program entry: built-in configuration, the application object, the shell.
#include <atomic>
#include <cstdlib>

#include "app/app.h"
#include "appconfig/appconfig.h"
#include "base/embedded.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/printer.h"
#include "infrastructure/audio/capturers.h"
#include "infrastructure/audio/pulse_session.h"
#include "infrastructure/platform/instance.h"
#include "infrastructure/screen/screen.h"
#include "observability/observability.h"
#include "shell/browser_shell.h"
#include "shell/desktop.h"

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

// Operations that wait on the network, another program or the user: they run on a lane of
// their own so the quick ones never queue behind them.
constexpr const char* kSlowOperations[] = {
    "HealthCheck",
    "TestProviderConnection",
    "FullHealthCheck",
    "SendToAI",
    "SendChatMessage",
    "StartInterviewSession",
    "StopInterviewSession",
    "CaptureAndSend",
    "CaptureScreen",
    "RefreshProviders",
    "RefreshSTTProviders",
    "GetSTTHealthCheckInfo",
    "OpenSystemSettings",
    "StartDeviceAuth",
    "CheckDeviceAuth",
    "OpenAuthInBrowser",
    "OpenDashboardInBrowser",
    "Logout",
    "StartPremiumInterview",
    "FinishPremiumInterview",
    "FetchContext",
    "GetVacancyList",
    "RetryUpload",
    "UpdateCheckNow",
    "UpdateStartDownload",
    "UpdateInstallAndRestart",
    "SubmitFeedback",
};

bool HasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

}  // namespace

int main() {
  using namespace cw;
  // One running program per user: a second start asks the first to come forward and ends.
  auto instance = platform::InstanceLock::Acquire(platform::InstanceDir());
  if (!instance && instance.error().As<platform::AlreadyRunningError>()) {
    (void)platform::AskToRaise(platform::InstanceDir());
    Printf("%s\n", platform::kAlreadyRunningMessage);
    return 1;
  }
  if (instance) {
    (void)(*instance)->ListenForRaise([] { Println("[DEBUG] Another start asked for the window"); });
    // Alone now: what interrupted saves left behind can go.
    if (auto home = HomeDir())
      platform::SweepTempFiles({*home / ".cuewise", *home / ".cuewise" / "sessions", *home / ".cuewise-session",
                                platform::InstanceDir().parent_path()},
                               std::chrono::minutes(10));
  } else {
    LogWarn("running without the single-instance lock", {{"err", instance.error()}});
  }
  auto ac = appconfig::Get();
  if (!ac) {
    Printf("%v\n", ac.error());
    return 1;
  }
  SetStderrLogLevel(MapLevel((*ac)->Observability.FileLog.Level));

  // The log file and error reporting; closed after the App is gone (declared before it).
  const auto& obs = (*ac)->Observability;
  observability::InitOptions io;
  io.reportingEnabled = obs.Sentry.Enabled;
  io.dsn = obs.Sentry.DSN;
  io.environment = obs.Sentry.Environment;
  io.release = std::string("cuewise-overlay@") + kVersion;
  io.level = MapLevel(obs.FileLog.Level);
  io.maxSizeMB = obs.FileLog.MaxSizeMB;
  io.maxBackups = obs.FileLog.MaxBackups;
  auto obsInit = observability::Init(io);
  if (obsInit.err) Printf("[ERROR] observability init: %v\n", obsInit.err);
  observability::ShutdownOnExit obsShutdown(obsInit.shutdown);

  // Desktop or browser is decided before anything touches the toolkit: the desktop shell's
  // module (and with it GTK and the web view) is loaded only when there is a display; without
  // one, or without the module, the page is served to a browser instead.
  std::unique_ptr<shell::DesktopShell> desktop;
  AppOptions appOpts;
  std::atomic<App*> appForMenu{nullptr};  // the menu exists before the application object
  if (HasDisplay()) {
    shell::DesktopShell::Options wo;
    wo.ui = kUIFiles;
    wo.releasesPageURL = (*ac)->Services.ReleasesPageURL;
    // Only asks the update loop for a check; a request already waiting absorbs the click.
    wo.checkForUpdates = [&appForMenu] {
      if (App* a = appForMenu.load()) a->UpdateCheckNow();
    };
    if (auto d = shell::LoadDesktopShell(wo)) {
      desktop = std::move(*d);
      appOpts.window = desktop->TakeWindow();
    } else {
      LogWarn("serving the interface to a browser", {{"err", d.error()}});
    }
  }
  // Both capturers follow the default devices of the audio server; screens come from X11.
  auto audioBackend = audio::NewPulseBackend(SystemClock());
  appOpts.speakerCapturer = std::make_shared<CapturerAdapter<audio::PulseMonitorCapturer>>(
      std::make_unique<audio::PulseMonitorCapturer>(audioBackend, SystemClock()));
  appOpts.micCapturer = std::make_shared<CapturerAdapter<audio::MicrophoneCapturer>>(
      std::make_unique<audio::MicrophoneCapturer>(audioBackend, SystemClock()));
  appOpts.screen = screen::NewX11Screen();
  App app(std::move(appOpts));
  appForMenu = &app;
  shell::OperationTable ops;
  app.Bind(ops);
  for (const char* name : kSlowOperations) ops.SetLane(name, shell::Lane::kSlow);
  auto [ctx, cancel] = WithCancel(Context::Background());

  Error err;
  bool served = false;
  if (desktop) {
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
    err = sh.Run(
        ops, [&] { app.startup(ctx, &sh); }, [&] { app.shutdown(ctx); });
  }
  cancel();
  if (err) Printf("Error: %v\n", err);
  // Printed lines are written by a thread of their own; the last ones go out before exit.
  FlushPrinted();
  return err ? 1 : 0;
}
