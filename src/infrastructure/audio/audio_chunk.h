#pragma once
// Captured audio blocks as they travel from a capturer to the pipeline, and the description of a
// capture device. Plain values: safe to copy between threads.
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"

namespace cw::audio {

// The label a capturer stamps on every block it produces.
using AudioSource = std::string;
inline constexpr const char* kSourceSpeaker = "speaker";
inline constexpr const char* kSourceMicrophone = "microphone";

// The one format the capturers deliver.
inline constexpr int kTargetSampleRate = 16000;

// One block of signed 16-bit little-endian PCM, interleaved when Channels > 1.
struct AudioChunk {
  std::vector<uint8_t> Data;
  AudioSource Source;
  int SampleRate = 0;
  int Channels = 0;
  SysTime Timestamp{};  // when the block was packaged

  // 0 when SampleRate or Channels is not positive.
  cw::Duration Duration() const;
  int64_t DurationMs() const;
  bool IsEmpty() const { return Data.empty(); }
  // Every 16-bit sample (regardless of channels) scaled by 2^-15.
  std::vector<float> ToFloat32() const;
  // One channel: this block itself; otherwise 2-channel frames averaged (truncated toward zero).
  AudioChunk ToMono() const;
  // True when the RMS level is below threshold (on the -1…1 scale); an empty block is silent.
  bool IsSilent(float threshold) const;
};

struct Device {
  std::string ID;
  std::string Name;
  bool IsInput = false;
  bool IsOutput = false;
  bool IsDefault = false;
  int SampleRate = 0;
  int Channels = 0;
};

}  // namespace cw::audio
