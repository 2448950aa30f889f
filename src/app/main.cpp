// Program entry: built-in configuration, the application object, the shell.
#include <cstdlib>

#include "app/app.h"
#include "appconfig/appconfig.h"
#include "base/embedded.h"
#include "base/log.h"
#include "base/printer.h"
#include "shell/browser_shell.h"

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

  App app;
  shell::OperationTable ops;
  app.Bind(ops);

  // The desktop window joins here; until then, and always without a display, the page is
  // served to a browser.
  (void)HasDisplay();
  shell::BrowserShell::Options opts;
  opts.ui = kUIFiles;
  shell::BrowserShell sh(opts);
  SetProcessEmitFunc([&sh](const std::string& name, const Json& args) { sh.Emit(name, args); });
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error err = sh.Run(
      ops, [&] { app.startup(ctx, &sh); }, [&] { app.shutdown(ctx); });
  cancel();
  SetProcessEmitFunc(nullptr);
  if (err) {
    Printf("Error: %v\n", err);
    return 1;
  }
  return 0;
}
