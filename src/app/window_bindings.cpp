/*
 * Window operations for the page: opacity, title, hiding, always-on-top, capture invisibility,
 * onboarding flag, theme and capability report. Opacity lives in opacity_ under windowMu_. The
 * other settings are read from the config, with defaults when none is loaded, and are saved
 * through saveConfig after a change. Shell calls go through shell_ under shellMu_, while window_
 * gets opacity, hide and capture changes directly.
 */
#include <algorithm>

#include "app/app.h"
#include "base/json.h"
#include "base/printer.h"
#include "shell/bind.h"

namespace cw {

double App::GetOpacity() {
  std::lock_guard lk(windowMu_);
  // 0 means opacity was never set, which is reported as fully opaque.
  return opacity_ == 0 ? 1.0 : opacity_;
}

void App::SetOpacity(double opacity) {
  // Clamped to 0.2..1.0, e.g. 0.1 becomes 0.2 and 1.5 becomes 1.0; the log prints 0.2 as "20%".
  double o = std::clamp(opacity, 0.2, 1.0);
  {
    std::lock_guard lk(windowMu_);
    opacity_ = o;
  }
  window_->SetOpacity(o);
  Printf("[DEBUG] Window opacity set to: %.0f%%\n", o * 100);
}

void App::SetWindowTitle(const std::string& title) {
  // An empty title is ignored, leaving the current one.
  if (title.empty()) return;
  std::lock_guard lk(shellMu_);
  if (shell_) shell_->SetTitle(title);
}

void App::HideWindow() {
  Println("[DEBUG] Hiding window");
  // Both the native window and the shell are hidden; the shell part is skipped if no shell exists.
  window_->Hide();
  std::lock_guard lk(shellMu_);
  if (shell_) shell_->Hide();
}

bool App::GetAlwaysOnTop() {
  auto c = cfg();
  // Always on top by default when no config is loaded.
  return c ? c->GetAlwaysOnTop() : true;
}

Error App::SetAlwaysOnTop(bool on) {
  shell::Shell* sh;
  {
    std::lock_guard lk(shellMu_);
    // A missing ctx_ means start-up has not finished, checked under the same lock as shell_.
    if (!ctx_) return NewError("app not initialized");
    sh = shell_;
  }
  // The shell is changed before the config is saved, so a save failure returns an error while the
  // window keeps the new state.
  if (sh) sh->SetAlwaysOnTop(on);
  auto c = cfg();
  if (!c) return NewError("app not initialized");
  c->SetAlwaysOnTop(on);
  if (auto e = saveConfig()) return Errorf("failed to save config: %w", e);
  return {};
}

bool App::GetCaptureInvisible() {
  auto c = cfg();
  return c ? c->GetCaptureInvisible() : true;
}

Error App::SetCaptureInvisible(bool on) {
  // The window changes before the config is checked; with no config the error is returned but the
  // window stays changed.
  if (on) window_->SetInvisibleToCapture();
  else window_->SetCaptureVisible();
  auto c = cfg();
  if (!c) return NewError("config not initialized");
  c->SetCaptureInvisible(on);
  if (auto e = saveConfig()) return Errorf("failed to save config: %w", e);
  return {};
}

bool App::GetOnboardingCompleted() {
  auto c = cfg();
  return c ? c->GetOnboardingCompleted() : false;
}

Error App::SetOnboardingCompleted(bool on) {
  auto c = cfg();
  if (!c) return NewError("config not initialized");
  c->SetOnboardingCompleted(on);
  if (auto e = saveConfig()) return Errorf("failed to save config: %w", e);
  return {};
}

std::string App::GetTheme() {
  auto c = cfg();
  return c ? c->GetTheme() : "dark";
}

Error App::SetTheme(const std::string& theme) {
  // Only "dark" and "light" are kept; anything else, e.g. "blue", is saved as "dark".
  std::string t = (theme == "dark" || theme == "light") ? theme : "dark";
  std::shared_ptr<Config> c;
  {
    std::lock_guard lk(configMu_);
    if (!config_) config_ = std::make_shared<Config>();
    c = config_;
  }
  c->SetTheme(t);
  if (auto e = saveConfig()) {
    Printf("[ERROR] Failed to save theme: %v\n", e);
    return e;
  }
  Printf("[DEBUG] Theme saved: %s\n", t);
  return {};
}

std::string App::ToggleTheme() {
  // Returns the new theme even if saving it failed.
  std::string next = GetTheme() == "dark" ? "light" : "dark";
  SetTheme(next);  // a save failure is not reported here
  return next;
}

Json App::GetWindowCapabilities() {
  // The window's capability flags are mapped one-to-one to JSON keys.
  auto caps = window_->GetCapabilities();
  return Json{
      {"captureExclusion", caps.captureExclusion}, {"opacity", caps.opacity}, {"alwaysOnTop", caps.alwaysOnTop}};
}

void App::bindWindow(shell::OperationTable& ops) {
  using shell::Bind;
  Bind(ops, "GetOpacity", [this] { return GetOpacity(); });
  Bind(ops, "SetOpacity", [this](double o) { SetOpacity(o); });
  Bind(ops, "SetWindowTitle", [this](std::string t) { SetWindowTitle(t); });
  Bind(ops, "HideWindow", [this] { HideWindow(); });
  Bind(ops, "GetAlwaysOnTop", [this] { return GetAlwaysOnTop(); });
  Bind(ops, "SetAlwaysOnTop", [this](bool on) { return SetAlwaysOnTop(on); });
  Bind(ops, "GetCaptureInvisible", [this] { return GetCaptureInvisible(); });
  Bind(ops, "SetCaptureInvisible", [this](bool on) { return SetCaptureInvisible(on); });
  Bind(ops, "GetOnboardingCompleted", [this] { return GetOnboardingCompleted(); });
  Bind(ops, "SetOnboardingCompleted", [this](bool on) { return SetOnboardingCompleted(on); });
  Bind(ops, "GetTheme", [this] { return GetTheme(); });
  Bind(ops, "SetTheme", [this](std::string t) { return SetTheme(t); });
  Bind(ops, "ToggleTheme", [this] { return ToggleTheme(); });
  Bind(ops, "GetWindowCapabilities", [this] { return GetWindowCapabilities(); });
}

}  // namespace cw
