#pragma once
// The displays attached to this machine and whole-display capture as PNG. Portable: the
// desktop backends (X11 here) and a fake for the pipeline's tests implement it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace cw::screen {

// One display, in the order of the system's enumeration.
struct DisplayInfo {
  uint32_t DisplayID = 0;  // 1-based position in the enumeration; the id used to capture it
  int Width = 0;
  int Height = 0;
  std::string Name;  // the output or monitor name as the system gives it
  bool IsMain = false;
};

using PNGBytes = std::vector<uint8_t>;

// Implementations are safe to call from any thread. Displays are enumerated anew on every
// call, so an id always refers to the current enumeration.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual Expected<std::vector<DisplayInfo>> GetDisplays() = 0;
  // Fails with "invalid displayID %d (have %d displays)" for 0 or an id past the last display.
  virtual Expected<PNGBytes> CaptureScreenshot(uint32_t displayID) = 0;
};

// The error for an id outside 1…count.
Error InvalidDisplayError(uint32_t displayID, size_t count);

// The X server named by display ("" = $DISPLAY); monitors come from XRandR.
std::unique_ptr<Screen> NewX11Screen(std::string display = "");

}  // namespace cw::screen
