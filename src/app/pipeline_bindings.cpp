// The live interview's operations: sources, answers, listening, screenshots, health check.
#include "app/app.h"
#include "shell/bind.h"

namespace cw {

// Every operation but two calls the live object through the reference l. That reference is taken
// once here, so the live object must outlive the operation table.
void App::bindPipeline(shell::OperationTable& ops) {
  using shell::Bind;
  auto& l = *live_;
  Bind(ops, "GetSourceState", [&l] { return l.GetSourceState(); });
  Bind(ops, "SetSourceActive", [&l](std::string s, bool on) { return l.SetSourceActive(s, on); });
  Bind(ops, "SendToAI", [&l] { l.SendToAI(); });
  Bind(ops, "GetHistoryCount", [&l] { return l.GetHistoryCount(); });
  Bind(ops, "GetHistoryEntry", [&l](int i) { return l.GetHistoryEntry(i); });
  // Starting a session goes through the App, while stopping goes straight to the live object.
  Bind(ops, "StartInterviewSession", [this] { return StartInterviewSession(); });
  Bind(ops, "StopInterviewSession", [&l] { l.StopInterviewSession(); });
  Bind(ops, "IsSessionActive", [&l] { return l.IsSessionActive(); });
  Bind(ops, "IsInterviewActive", [this] { return IsInterviewActive(); });
  Bind(ops, "FullHealthCheck", [&l] { return l.FullHealthCheck(); });
  Bind(ops, "GetDisplays", [&l] { return l.GetDisplays(); });
  Bind(ops, "GetSelectedDisplay", [&l] { return l.GetSelectedDisplay(); });
  Bind(ops, "SetSelectedDisplay", [&l](uint32_t id) { l.SetSelectedDisplay(id); });
  Bind(ops, "CaptureScreen", [&l] { return l.CaptureScreen(); });
  Bind(ops, "CaptureAndSend", [&l] { l.CaptureAndSend(); });
  Bind(ops, "HasPendingScreenshot", [&l] { return l.HasPendingScreenshot(); });
  Bind(ops, "ClearPendingScreenshot", [&l] { l.ClearPendingScreenshot(); });
}

}  // namespace cw
