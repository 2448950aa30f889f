#pragma once
// The program's top-level window as the overlay behaviour needs it. Calls may come from
// any thread; implementations move the work onto their UI thread themselves.
#include <memory>
#include <string>

namespace cw::window {

// What this desktop can really do; the interface shows only protection that is in effect.
struct Capabilities {
  bool captureExclusion = false;
  bool opacity = false;
  bool alwaysOnTop = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void SetInvisibleToCapture() = 0;
  virtual void SetCaptureVisible() = 0;
  // opacity in 0…1 (clamped by the implementation too).
  virtual void SetOpacity(double opacity) = 0;
  virtual void Hide() = 0;
  virtual Capabilities GetCapabilities() const = 0;
};

// A window that has no native handle (browser mode, tests): logs what cannot be applied.
std::unique_ptr<Window> NewHeadlessWindow();

}  // namespace cw::window
