#include "infrastructure/window/x11_window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

// After GTK: Xlib's macros (None, Status, ...) stay out of the other headers.
#include <gdk/gdkx.h>

#include "base/log.h"

namespace cw::window {

struct X11Window::State {
  std::mutex mu;  // guards the wanted state below
  bool onTop = true;
  double opacity = 1.0;
  bool captureInvisible = false;

  // UI thread only.
  GtkWindow* win = nullptr;
  GdkScreen* screen = nullptr;
  gulong compositedHandler = 0;
  gulong wmHandler = 0;

  // What the desktop offers, refreshed on the UI thread, read from any thread.
  std::atomic<bool> canOnTop{false};
  std::atomic<bool> canOpacity{false};
  std::atomic<bool> warnedCapture{false};
  std::atomic<bool> warnedOnTop{false};
  std::atomic<bool> warnedOpacity{false};
};

namespace {

using StatePtr = std::shared_ptr<X11Window::State>;

void WarnOnce(std::atomic<bool>& flag, const char* msg) {
  if (!flag.exchange(true)) LogWarn(msg, {{"component", "window"}});
}

// UI thread.
void RefreshCapabilities(X11Window::State& s) {
  GdkScreen* screen = s.screen;
  if (screen && GDK_IS_X11_SCREEN(screen)) {
    // Keep-above needs a window manager that honours _NET_WM_STATE_ABOVE; opacity needs a
    // compositing manager (the property is set either way and takes effect once one runs).
    s.canOnTop = gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE"));
    s.canOpacity = gdk_screen_is_composited(screen);
  } else {
    // Wayland (and anything else): GTK 3 has no protocol for keep-above or window opacity.
    s.canOnTop = false;
    s.canOpacity = false;
  }
}

void ApplyOnTop(X11Window::State& s, bool on) {
  if (!s.win) return;
  gtk_window_set_keep_above(s.win, on);
  if (on && !s.canOnTop) WarnOnce(s.warnedOnTop, "this desktop does not keep windows always on top");
}

void ApplyOpacity(X11Window::State& s, double o) {
  if (!s.win) return;
  gtk_widget_set_opacity(GTK_WIDGET(s.win), o);
  if (o < 1 && !s.canOpacity) WarnOnce(s.warnedOpacity, "this desktop does not offer window opacity");
}

void OnScreenChanged(GdkScreen*, gpointer data) { RefreshCapabilities(**static_cast<StatePtr*>(data)); }

void FreeStateRef(gpointer data, GClosure*) { delete static_cast<StatePtr*>(data); }

}  // namespace

X11Window::X11Window(UIThread& ui) : ui_(ui), st_(std::make_shared<State>()) {}

X11Window::~X11Window() = default;

void X11Window::Attach(GtkWindow* w) {
  State& s = *st_;
  s.win = w;
  s.screen = gtk_widget_get_screen(GTK_WIDGET(w));
  RefreshCapabilities(s);
  if (s.screen) {
    s.compositedHandler = g_signal_connect_data(s.screen, "composited-changed", G_CALLBACK(OnScreenChanged),
                                                new StatePtr(st_), FreeStateRef, GConnectFlags(0));
    if (GDK_IS_X11_SCREEN(s.screen))
      s.wmHandler = g_signal_connect_data(s.screen, "window-manager-changed", G_CALLBACK(OnScreenChanged),
                                          new StatePtr(st_), FreeStateRef, GConnectFlags(0));
  }
  bool onTop;
  double opacity;
  {
    std::lock_guard lk(s.mu);
    onTop = s.onTop;
    opacity = s.opacity;
  }
  ApplyOnTop(s, onTop);
  ApplyOpacity(s, opacity);
}

void X11Window::Detach() {
  State& s = *st_;
  if (s.screen) {
    if (s.compositedHandler) g_signal_handler_disconnect(s.screen, s.compositedHandler);
    if (s.wmHandler) g_signal_handler_disconnect(s.screen, s.wmHandler);
  }
  s.compositedHandler = s.wmHandler = 0;
  s.screen = nullptr;
  s.win = nullptr;
}

void X11Window::SetAlwaysOnTop(bool on) {
  {
    std::lock_guard lk(st_->mu);
    st_->onTop = on;
  }
  ui_.Dispatch([st = st_, on] { ApplyOnTop(*st, on); });
}

void X11Window::SetTitle(const std::string& title) {
  ui_.Dispatch([st = st_, title] {
    if (st->win) gtk_window_set_title(st->win, title.c_str());
  });
}

void X11Window::SetInvisibleToCapture() {
  {
    std::lock_guard lk(st_->mu);
    st_->captureInvisible = true;
  }
  // X11 has no way to keep one window out of another client's screen grab.
  WarnOnce(st_->warnedCapture, "this desktop cannot exclude windows from screen capture");
}

void X11Window::SetCaptureVisible() {
  std::lock_guard lk(st_->mu);
  st_->captureInvisible = false;
}

void X11Window::SetOpacity(double opacity) {
  double o = std::isfinite(opacity) ? std::clamp(opacity, 0.0, 1.0) : 1.0;
  {
    std::lock_guard lk(st_->mu);
    st_->opacity = o;
  }
  ui_.Dispatch([st = st_, o] { ApplyOpacity(*st, o); });
}

void X11Window::Hide() {
  ui_.Dispatch([st = st_] {
    if (st->win) gtk_widget_hide(GTK_WIDGET(st->win));
  });
}

Capabilities X11Window::GetCapabilities() const {
  return Capabilities{
      .captureExclusion = false, .opacity = st_->canOpacity.load(), .alwaysOnTop = st_->canOnTop.load()};
}

bool X11Window::CaptureInvisibleWanted() const {
  std::lock_guard lk(st_->mu);
  return st_->captureInvisible;
}

}  // namespace cw::window
