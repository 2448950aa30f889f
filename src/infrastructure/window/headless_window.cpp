/*
 * A Window with no native handle: every call does nothing, except that the first request for
 * capture invisibility logs one warning.
 */
#include <atomic>

#include "base/log.h"
#include "infrastructure/window/window.h"

namespace cw::window {
namespace {

class HeadlessWindow : public Window {
 public:
  void SetInvisibleToCapture() override {
    // exchange returns the previous flag, so concurrent callers log at most once.
    if (!warned_.exchange(true))
      LogWarn("window not found; cannot set capture invisibility", {{"component", "window"}});
  }
  void SetCaptureVisible() override {}
  void SetOpacity(double) override {}
  void Hide() override {}
  Capabilities GetCapabilities() const override { return {}; }

 private:
  std::atomic<bool> warned_{false};
};

}  // namespace

std::unique_ptr<Window> NewHeadlessWindow() { return std::make_unique<HeadlessWindow>(); }

}  // namespace cw::window
