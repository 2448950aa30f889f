#pragma once
// The desktop shell: a GTK 3 window hosting the page in WebKitGTK. The page is served from
// the embedded files under cuewise://app/; calls arrive through the script message handler
// "bridge" and run on worker threads; answers and events go back by evaluating
// window.__bridgeDeliver(<message>) in the page, always on the GTK main thread.
//
// Threads: Run's thread is the GTK main thread; every other method may be called from any
// thread and reaches GTK only through Dispatch.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/embedded.h"
#include "base/error.h"
#include "infrastructure/window/x11_window.h"
#include "shell/dispatcher.h"
#include "shell/shell.h"

namespace cw::shell {

class WebKitShell : public Shell, public window::UIThread {
 public:
  struct Options {
    const EmbeddedFile* ui = nullptr;  // the page's files; "index.html" is the start page
    std::string title = "Cuewise";
    int width = 500;
    int height = 650;
    int minWidth = 560;
    int minHeight = 480;
    bool alwaysOnTop = true;
    std::string background = "#F5F4F0";
    // Off: the page is painted without GL. Text and a few bars gain nothing from GPU layers, and
    // the web process's GL context and layer buffers cost it 50 MB or more (most without a GPU).
    bool acceleratedCompositing = false;
    std::string releasesPageURL;            // Help › Release Notes (disabled when empty)
    std::function<void()> checkForUpdates;  // Help › Check for Updates… (disabled when absent)
    CallDispatcher::Options calls;          // operations may block: they never run on the GTK thread
  };

  static constexpr const char* kScheme = "cuewise";
  static constexpr const char* kStartURL = "cuewise://app/index.html";

  explicit WebKitShell(Options opts);
  ~WebKitShell() override;

  // The window behaviour object to drive (not owned; must outlive Run). Without one the
  // shell uses its own. Call before Run.
  void SetWindow(window::X11Window* w);

  // Opens the display (fails with "cannot open display ..." before touching anything else),
  // creates the window, calls onStart once it exists, runs until the window is closed,
  // Quit(), SIGINT or SIGTERM, then calls onStop and returns. Once per process.
  Error Run(const OperationTable& ops, const std::function<void()>& onStart, const std::function<void()>& onStop);

  void Emit(const std::string& name, const Json& args) override;
  void SetTitle(const std::string& title) override;
  void SetAlwaysOnTop(bool on) override;
  void Hide() override;
  void Quit() override;
  // Shown without waiting for the click; stays above the overlay.
  void ShowMessageDialog(const std::string& title, const std::string& message) override;

  // Queues fn to the GTK main thread; runs in order. Dropped once Run has ended.
  void Dispatch(std::function<void()> fn) override;

  // As the user would: a menu item by its labels ({"Cuewise", "About Cuewise"}), or an
  // accelerator ("<Control>q"). For tests and automation.
  void ActivateMenuItem(std::vector<std::string> labels);
  void ActivateAccelerator(std::string accelerator);
  // Evaluates a script in the page; done receives the value as JSON text or the error, on
  // the GTK thread. For tests and diagnostics.
  void EvaluateScript(std::string script, std::function<void(Expected<std::string>)> done);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cw::shell
