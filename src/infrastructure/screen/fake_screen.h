#pragma once
// A screen for tests: the displays it is given, each captured as a picture of its size
// filled with a colour that depends only on its id.
#include <atomic>
#include <mutex>

#include "infrastructure/screen/screen.h"

namespace cw::screen {

struct RGB {
  uint8_t r, g, b;
};
// The fill colour of display id's pictures.
RGB FakeDisplayColor(uint32_t displayID);

// mu_ guards displays_ and err_; calls may come from any thread.
class FakeScreen : public Screen {
 public:
  explicit FakeScreen(std::vector<DisplayInfo> displays);
  // Two 1920×1080 displays, the first one primary.
  FakeScreen();

  void SetDisplays(std::vector<DisplayInfo> displays);
  // Every later call fails with err (nil: works again).
  void SetError(Error err);
  int Captures() const { return captures_.load(); }

  Expected<std::vector<DisplayInfo>> GetDisplays() override;
  Expected<PNGBytes> CaptureScreenshot(uint32_t displayID) override;

 private:
  std::mutex mu_;
  std::vector<DisplayInfo> displays_;
  Error err_;
  std::atomic<int> captures_{0};
};

}  // namespace cw::screen
