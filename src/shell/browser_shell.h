#pragma once
// The browser shell: serves the embedded page and a WebSocket bridge at /bridge on
// 127.0.0.1 (port chosen by the system). The upgrade is refused without the session's
// 128-bit token, with a foreign Origin, or with a Host other than 127.0.0.1:PORT or
// localhost:PORT. Used when there is no display, and by the browser tests.
#include <functional>
#include <memory>
#include <string>

#include "base/embedded.h"
#include "base/error.h"
#include "shell/dispatcher.h"
#include "shell/shell.h"

namespace cw::shell {

class BrowserShell : public Shell {
 public:
  struct Options {
    const EmbeddedFile* ui = nullptr;  // the page's files; "index.html" is served at "/"
    std::string token;                 // random when empty
    CallDispatcher::Options calls;     // operations run there, never on the network thread
    // Connections that have not opened the bridge (page loads, strangers): beyond this the
    // least recently active one is closed, so they can never lock the page out.
    size_t maxUnauthenticated = 32;
  };
  explicit BrowserShell(Options opts);
  ~BrowserShell() override;

  // Listens, prints "[BRIDGE] UI available at http://127.0.0.1:PORT/?token=TOKEN", calls
  // onStart, serves until Quit() or SIGINT/SIGTERM, calls onStop and returns. Calls that
  // arrive before onStart has returned wait for it.
  Error Run(const OperationTable& ops, const std::function<void()>& onStart, const std::function<void()>& onStop);

  void Emit(const std::string& name, const Json& args) override;
  void SetTitle(const std::string& title) override;
  void SetAlwaysOnTop(bool on) override;
  void Hide() override;
  void Quit() override;
  void ShowMessageDialog(const std::string& title, const std::string& message) override;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A random 128-bit token as 32 lower-case hex digits.
std::string NewBridgeToken();

}  // namespace cw::shell
