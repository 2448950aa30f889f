#pragma once
// Overlay behaviour of the desktop's GTK top-level window (X11 through the window
// manager; under Wayland only what the compositor offers). Nothing here claims more than
// is in effect: GetCapabilities reports what this desktop really does.
#include <functional>
#include <memory>
#include <string>

#include "infrastructure/window/window.h"

typedef struct _GtkWindow GtkWindow;

namespace cw::window {

// The one way onto the UI (GTK main) thread, implemented by the desktop shell. Work queued
// after the UI has ended is dropped.
class UIThread {
 public:
  virtual ~UIThread() = default;
  virtual void Dispatch(std::function<void()> fn) = 0;
};

// Public calls may come from any thread; GTK is touched only on the UI thread. The wanted
// state lives in a shared record (its mutex guards it) so queued work never outlives it.
class X11Window : public Window {
 public:
  explicit X11Window(UIThread& ui);
  ~X11Window() override;

  // UI thread: takes over the top-level before it is mapped (applying the wanted state,
  // always-on-top included), and lets go of it before it is destroyed.
  void Attach(GtkWindow* w);
  void Detach();

  void SetAlwaysOnTop(bool on);
  void SetTitle(const std::string& title);

  // Window.
  void SetInvisibleToCapture() override;
  void SetCaptureVisible() override;
  void SetOpacity(double opacity) override;
  void Hide() override;
  Capabilities GetCapabilities() const override;

  // The setting kept for capture exclusion (applied where the desktop has a way).
  bool CaptureInvisibleWanted() const;

  struct State;

 private:
  UIThread& ui_;
  std::shared_ptr<State> st_;
};

}  // namespace cw::window
