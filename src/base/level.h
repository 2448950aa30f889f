#pragma once
// Signal level of a block of 16-bit little-endian samples.
#include <cstddef>
#include <cstdint>

namespace cw {

// RMS on a -1…1 scale; 0 for fewer than 2 bytes.
double BlockLevel(const uint8_t* data, size_t size);
// A block above this level counts as sound for turn-taking.
inline constexpr double kLoudLevel = 0.01;

}  // namespace cw
