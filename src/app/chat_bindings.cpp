// The chat assistant's operations.
#include "app/app.h"
#include "shell/bind.h"

namespace cw {

void App::bindChat(shell::OperationTable& ops) {
  using shell::Bind;
  // live_ is dereferenced here, so it must be set before binding. The object must also outlive the
  // table, because each lambda holds it by reference.
  auto& l = *live_;
  Bind(ops, "SendChatMessage", [&l](std::string q) { l.SendChatMessage(q); });
  Bind(ops, "GetChatHistory", [&l] { return l.GetChatHistory(); });
  Bind(ops, "IsChatStreaming", [&l] { return l.IsChatStreaming(); });
}

}  // namespace cw
