/*
 * Builds the error Screen backends return for a display id outside 1…count.
 */
#include "infrastructure/screen/screen.h"

#include "base/gofmt.h"

namespace cw::screen {

Error InvalidDisplayError(uint32_t displayID, size_t count) {
  return Errorf("invalid displayID %d (have %d displays)", displayID, count);
}

}  // namespace cw::screen
