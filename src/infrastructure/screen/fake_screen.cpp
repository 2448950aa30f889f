/*
 * A test double of the screen. The display list and an injected error are swapped under a mutex,
 * and each capture renders a solid picture in the display's colour, encoded as PNG.
 */
#include "infrastructure/screen/fake_screen.h"

#include "infrastructure/screen/png.h"

namespace cw::screen {

// Display 1 gives (57, 115, 170) and display 2 gives (97, 140, 140). The values are converted to
// uint8_t, so large ids wrap modulo 256.
RGB FakeDisplayColor(uint32_t displayID) {
  // Distinct, asymmetric channels so a red/blue swap or a wrong display shows.
  return RGB{static_cast<uint8_t>(40 * displayID + 17), static_cast<uint8_t>(90 + 25 * displayID),
             static_cast<uint8_t>(200 - 30 * displayID)};
}

FakeScreen::FakeScreen(std::vector<DisplayInfo> displays) : displays_(std::move(displays)) {}

FakeScreen::FakeScreen() : FakeScreen({{1, 1920, 1080, "FAKE-1", true}, {2, 1920, 1080, "FAKE-2", false}}) {}

void FakeScreen::SetDisplays(std::vector<DisplayInfo> displays) {
  std::lock_guard lk(mu_);
  displays_ = std::move(displays);
}

void FakeScreen::SetError(Error err) {
  std::lock_guard lk(mu_);
  err_ = std::move(err);
}

Expected<std::vector<DisplayInfo>> FakeScreen::GetDisplays() {
  std::lock_guard lk(mu_);
  if (err_) return Fail(err_);
  return displays_;
}

Expected<PNGBytes> FakeScreen::CaptureScreenshot(uint32_t displayID) {
  DisplayInfo d;
  {
    std::lock_guard lk(mu_);
    if (err_) return Fail(err_);
    // The id is a 1-based position in displays_, not the DisplayInfo's own id field. An id of 0 or
    // one past the end fails.
    if (displayID == 0 || displayID > displays_.size()) return Fail(InvalidDisplayError(displayID, displays_.size()));
    d = displays_[displayID - 1];
  }
  // The count is taken outside the lock and before encoding, so a capture that then fails to
  // encode still counts.
  captures_++;
  RGBAImage img;
  img.width = d.Width;
  img.height = d.Height;
  img.pixels.resize(static_cast<size_t>(d.Width) * d.Height * 4);
  RGB c = FakeDisplayColor(displayID);
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = c.r;
    img.pixels[i + 1] = c.g;
    img.pixels[i + 2] = c.b;
    img.pixels[i + 3] = 255;
  }
  return EncodePNG(img);
}

}  // namespace cw::screen
