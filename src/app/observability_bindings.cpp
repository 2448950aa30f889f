// Error reporting settings for the page and the feedback dialog.
#include <cstdlib>

#include "app/app.h"
#include "base/json.h"
#include "base/log.h"
#include "base/printer.h"
#include "shell/bind.h"

namespace cw {

Json App::GetSentryConfig() {
  auto ac = appconfig::Get();
  if (!ac) {
    // Parsed successfully at program entry long before the page can ask; never expected here.
    Printf("%v\n", ac.error());
    std::abort();
  }
  const auto& s = (*ac)->Observability.Sentry;
  return Json{{"enabled", s.Enabled},
              {"dsn", s.FrontendDSN},
              {"environment", s.Environment},
              {"release", std::string("cuewise-frontend@") + kVersion}};
}

void App::SubmitFeedback(const std::string& payload, const std::string& intent) {
  LogInfo("feedback", {{"component", "feedback"}, {"intent", intent}, {"payload", payload}});
}

void App::bindObservability(shell::OperationTable& ops) {
  using shell::Bind;
  Bind(ops, "GetSentryConfig", [this] { return GetSentryConfig(); });
  Bind(ops, "SubmitFeedback", [this](std::string payload, std::string intent) { SubmitFeedback(payload, intent); });
}

}  // namespace cw
