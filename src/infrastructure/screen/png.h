#pragma once
// 8-bit RGBA pictures to and from PNG (default compression).
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cw::screen {

struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width × height × 4 bytes, rows top first, bytes R, G, B, A
};

// Fails with "png encode: %w".
Expected<std::vector<uint8_t>> EncodePNG(const RGBAImage& img);
// Any PNG, converted to 8-bit RGBA. Fails with "png decode: %w".
Expected<RGBAImage> DecodePNG(const uint8_t* data, size_t size);
inline Expected<RGBAImage> DecodePNG(const std::vector<uint8_t>& png) { return DecodePNG(png.data(), png.size()); }

}  // namespace cw::screen
