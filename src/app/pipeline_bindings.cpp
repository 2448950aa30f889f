// Registration of the live pipeline's operations.
#include "app/app.h"
#include "shell/bind.h"

namespace cw {

void App::bindPipeline(shell::OperationTable& ops) {
  using shell::Bind;
  Bind(ops, "GetSourceState", [this] { return GetSourceState(); });
  Bind(ops, "SetSourceActive", [this](std::string s, bool on) { return SetSourceActive(s, on); });
  Bind(ops, "SendToAI", [this] { SendToAI(); });
  Bind(ops, "GetHistoryCount", [this] { return GetHistoryCount(); });
  Bind(ops, "GetHistoryEntry", [this](int i) { return GetHistoryEntry(i); });
  Bind(ops, "StartInterviewSession", [this] { return StartInterviewSession(); });
  Bind(ops, "StopInterviewSession", [this] { StopInterviewSession(); });
  Bind(ops, "IsSessionActive", [this] { return IsSessionActive(); });
  Bind(ops, "IsInterviewActive", [this] { return IsInterviewActive(); });
  Bind(ops, "FullHealthCheck", [this] { return FullHealthCheck(); });
  Bind(ops, "GetDisplays", [this] { return GetDisplays(); });
  Bind(ops, "GetSelectedDisplay", [this] { return GetSelectedDisplay(); });
  Bind(ops, "SetSelectedDisplay", [this](uint32_t id) { SetSelectedDisplay(id); });
  Bind(ops, "CaptureScreen", [this] { return CaptureScreen(); });
  Bind(ops, "CaptureAndSend", [this] { CaptureAndSend(); });
  Bind(ops, "HasPendingScreenshot", [this] { return HasPendingScreenshot(); });
  Bind(ops, "ClearPendingScreenshot", [this] { ClearPendingScreenshot(); });
  Bind(ops, "StartSession", [this](std::string name) { return StartSession(name); });
  Bind(ops, "EndSession", [this] { return EndSession(); });
  Bind(ops, "GetCurrentSession", [this] { return GetCurrentSession(); });
  Bind(ops, "GetNextSessionName", [this] { return GetNextSessionName(); });
  Bind(ops, "ShowMessageDialog", [this](std::string t, std::string m) { ShowMessageDialog(t, m); });
  Bind(ops, "SendChatMessage", [this](std::string q) { SendChatMessage(q); });
  Bind(ops, "GetChatHistory", [this] { return GetChatHistory(); });
  Bind(ops, "IsChatStreaming", [this] { return IsChatStreaming(); });
}

}  // namespace cw
