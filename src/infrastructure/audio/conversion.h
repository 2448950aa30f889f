#pragma once
// Conversion of whatever a device delivers into 16 kHz mono signed 16-bit little-endian PCM:
// down-mix by averaging the channels, then linear interpolation with a read position carried
// from one packet to the next so consecutive packets neither skip nor repeat samples.
#include <cstdint>
#include <span>
#include <vector>

namespace cw::audio {

// Format tags of a device's native format, as the audio systems report them.
inline constexpr uint16_t kFormatTagPCM = 1;
inline constexpr uint16_t kFormatTagFloat = 3;
inline constexpr uint16_t kFormatTagExtensible = 0xFFFE;

// A device's native format as its session reports it.
struct MixFormat {
  uint16_t FormatTag = 0;
  uint16_t Channels = 0;
  uint32_t SampleRate = 0;
  uint16_t BitsPerSample = 0;
  uint16_t BlockAlign = 0;  // bytes per frame; 0 = derive from channels and bits
};

// What the conversion needs to know about one session's packets.
struct CaptureFormat {
  uint32_t SampleRate = 0;
  uint16_t Channels = 0;
  uint16_t BitsPerSample = 0;
  bool IsFloat = false;
  uint32_t BlockAlign = 0;

  // Float when the tag says IEEE float, or extensible with 32-bit samples.
  static CaptureFormat FromMix(const MixFormat& mix);
};

// One sample at a byte offset of a packet, on the -1…1 scale. Sample widths other than 16 and
// 32 bits, and samples that would run past the packet's end, decode as 0.
double decodeSample(std::span<const uint8_t> packet, size_t offset, const CaptureFormat& format);

// Converts one packet of `frames` frames into 16 kHz mono PCM bytes. *position is the fractional
// read position carried between packets of one session (start at 0). The last frame of a packet
// is held rather than blended with the next packet.
std::vector<uint8_t> packFrames(std::span<const uint8_t> packet, uint32_t frames, const CaptureFormat& format,
                                double* position);

}  // namespace cw::audio
