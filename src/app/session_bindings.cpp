// The local session record's operations, and the message dialog the page shows at its end.
#include "app/app.h"
#include "base/printer.h"
#include "shell/bind.h"

namespace cw {

void App::bindSession(shell::OperationTable& ops) {
  using shell::Bind;
  // The lambdas keep a reference to the live object, so *live_ must stay valid as long as these
  // operations can be called.
  auto& l = *live_;
  Bind(ops, "StartSession", [&l](std::string name) { return l.StartSession(name); });
  Bind(ops, "EndSession", [&l] { return l.EndSession(); });
  Bind(ops, "GetCurrentSession", [&l] { return l.GetCurrentSession(); });
  Bind(ops, "GetNextSessionName", [&l] { return l.GetNextSessionName(); });
  Bind(ops, "ShowMessageDialog", [this](std::string t, std::string m) { ShowMessageDialog(t, m); });
}

void App::ShowMessageDialog(const std::string& title, const std::string& message) {
  // shell_ is copied under shellMu_ and the dialog is shown after the lock is released, so the
  // mutex is not held while the dialog is open.
  shell::Shell* sh;
  {
    std::lock_guard lk(shellMu_);
    sh = shell_;
  }
  // Before a shell exists, the request is only logged; the page gets no error because the
  // operation returns nothing.
  if (!sh) {
    Printf("[ERROR] Failed to show message dialog: %v\n", NewError("no window"));
    return;
  }
  sh->ShowMessageDialog(title, message);
}

}  // namespace cw
