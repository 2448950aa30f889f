/*
 * Computes the root-mean-square level of 16-bit little-endian samples.
 */
#include "base/level.h"

#include <cmath>

namespace cw {

double BlockLevel(const uint8_t* data, size_t size) {
  size_t n = size / 2;
  if (n == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    // Low byte comes first, so bytes 0x00,0x80 give -32768, which is -1.0. An odd trailing byte is
    // ignored.
    int16_t s =
        static_cast<int16_t>(static_cast<uint16_t>(data[2 * i]) | (static_cast<uint16_t>(data[2 * i + 1]) << 8));
    double v = s / 32768.0;
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(n));
}

}  // namespace cw
