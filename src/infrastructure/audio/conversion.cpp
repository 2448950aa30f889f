/*
 * Turns a session's native format into a CaptureFormat and converts packets to 16 kHz mono 16-bit
 * PCM. Each frame's channels are averaged into a double, then the averages are sampled at steps of
 * the native rate over 16000, with linear interpolation. decodeSample is the bounds-checked reader
 * used when a packet does not fit the fast paths.
 */
#include "infrastructure/audio/conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "infrastructure/audio/audio_chunk.h"

namespace cw::audio {

CaptureFormat CaptureFormat::FromMix(const MixFormat& mix) {
  CaptureFormat f;
  f.SampleRate = mix.SampleRate;
  f.Channels = mix.Channels;
  f.BitsPerSample = mix.BitsPerSample;
  f.IsFloat = mix.FormatTag == kFormatTagFloat || (mix.FormatTag == kFormatTagExtensible && mix.BitsPerSample == 32);
  f.BlockAlign = mix.BlockAlign;
  // BlockAlign is derived when the session reports no frame size: for example, 2 channels of 16
  // bits give 4 bytes.
  if (f.BlockAlign == 0 && f.Channels > 0) f.BlockAlign = f.Channels * f.BitsPerSample / 8;
  return f;
}

double decodeSample(std::span<const uint8_t> packet, size_t offset, const CaptureFormat& format) {
  const size_t width = format.BitsPerSample / 8;
  // width is 0 below 8 bits. Checking offset first keeps the subtraction from wrapping.
  if (width == 0 || offset > packet.size() || packet.size() - offset < width) return 0;
  const uint8_t* p = packet.data() + offset;
  if (format.IsFloat && format.BitsPerSample == 32) {
    float v;
    std::memcpy(&v, p, 4);  // packets are little-endian, as is every machine this runs on
    return v;
  }
  if (format.BitsPerSample == 16) {
    const auto v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
    return v / 32768.0;
  }
  if (format.BitsPerSample == 32) {
    const auto v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                        (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
    // The int32 range is scaled by 2^31, so the minimum maps to exactly -1.
    return v / 2147483648.0;
  }
  return 0;
}

std::vector<uint8_t> packFrames(std::span<const uint8_t> packet, uint32_t frames, const CaptureFormat& format,
                                double* position) {
  std::vector<uint8_t> out;
  if (frames == 0 || format.Channels == 0) return out;
  // A rate of 48000 Hz gives a step of 3, which takes every third frame; 44100 Hz gives 2.75625.
  const double step = static_cast<double>(format.SampleRate) / kTargetSampleRate;
  if (!(step > 0)) return out;  // no usable rate: nothing to produce, position kept

  const size_t sample_bytes = format.BitsPerSample / 8;
  const size_t align = format.BlockAlign;
  std::vector<double> mono(frames);
  // The common formats of a complete packet skip the per-sample checks of decodeSample.
  const bool whole = align >= format.Channels * sample_bytes && packet.size() / std::max<size_t>(align, 1) >= frames;
  if (whole && format.IsFloat && format.BitsPerSample == 32) {
    for (uint32_t f = 0; f < frames; ++f) {
      const uint8_t* p = packet.data() + static_cast<size_t>(f) * align;
      double sum = 0;
      for (uint16_t c = 0; c < format.Channels; ++c) {
        float v;
        std::memcpy(&v, p + c * 4, 4);
        sum += v;
      }
      mono[f] = sum / format.Channels;
    }
  } else if (whole && format.BitsPerSample == 16) {
    for (uint32_t f = 0; f < frames; ++f) {
      const uint8_t* p = packet.data() + static_cast<size_t>(f) * align;
      double sum = 0;
      for (uint16_t c = 0; c < format.Channels; ++c)
        sum += static_cast<int16_t>(static_cast<uint16_t>(p[c * 2] | (p[c * 2 + 1] << 8))) / 32768.0;
      mono[f] = sum / format.Channels;
    }
  } else {
    for (uint32_t f = 0; f < frames; ++f) {
      double sum = 0;
      const size_t base = static_cast<size_t>(f) * align;
      for (uint16_t c = 0; c < format.Channels; ++c) sum += decodeSample(packet, base + c * sample_bytes, format);
      mono[f] = sum / format.Channels;
    }
  }

  // With a step of 2.75625 and 100 frames from position 0, samples are taken at 0 up to 99.225, 37
  // of them, and x stops at 101.98125, so 1.98125 carries into the next packet. A packet shorter
  // than the carried position yields nothing and only reduces the position.
  double x = *position > 0 ? *position : 0;
  if (x < frames) out.reserve((static_cast<size_t>((frames - x) / step) + 2) * 2);
  for (; x < frames; x += step) {
    const auto i = static_cast<uint32_t>(x);
    const double t = x - i;
    const double v = i + 1 < frames ? (1 - t) * mono[i] + t * mono[i + 1] : mono[i];
    // NaN becomes silence. Scaling by 32767 maps -1 to -32767, so only out-of-range floats reach
    // the clamps.
    double scaled = std::isnan(v) ? 0 : std::trunc(v * 32767);
    if (scaled > 32767) scaled = 32767;
    if (scaled < -32768) scaled = -32768;
    const auto s = static_cast<int16_t>(scaled);
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xff));
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  *position = x - frames;
  return out;
}

}  // namespace cw::audio
