/*
 * Tests the conversion of raw capture packets, in float or integer mix formats of any rate and
 * channel count, into 16 kHz mono 16-bit PCM. CaptureFormat::FromMix derives whether samples are
 * float and the block alignment. decodeSample reads one value. packFrames down-mixes and resamples
 * a whole packet, carrying the resampling position in a caller-owned double from one packet to the
 * next. Helpers build constant-valued packets, and the parameterized PhaseContinuity test checks
 * that cutting one stream into packets gives the same output as interpolating the whole stream.
 */
#include "infrastructure/audio/conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

namespace cw::audio {
namespace {

// Little-endian packet writers.
void PutF32(std::vector<uint8_t>& out, float v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}
void PutInt(std::vector<uint8_t>& out, int64_t v, int bytes) {
  // Writes the low `bytes` bytes of v, low byte first; going through uint64_t keeps negative
  // values as two's complement, so -1 over two bytes is 0xFF 0xFF.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
}

std::vector<int16_t> Samples(const std::vector<uint8_t>& pcm) {
  // An odd trailing byte is left out by the integer division.
  std::vector<int16_t> out(pcm.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
  return out;
}

// A packet of `frames` frames where every channel of every frame holds `value` in the format.
std::vector<uint8_t> Constant(const MixFormat& mix, uint32_t frames, double value) {
  std::vector<uint8_t> out;
  const int bytes = mix.BitsPerSample / 8;
  // Matches the rule tested below: an extensible tag counts as float only at 32 bits.
  const bool is_float = mix.FormatTag == kFormatTagFloat || (mix.FormatTag == kFormatTagExtensible && bytes == 4);
  for (uint32_t f = 0; f < frames; ++f)
    for (int c = 0; c < mix.Channels; ++c) {
      if (is_float) PutF32(out, static_cast<float>(value));
      else PutInt(out, static_cast<int64_t>(value * std::ldexp(1.0, mix.BitsPerSample - 1)), bytes);
    }
  return out;
}

TEST(Conversion, FormatDescriptionFromMixFormat) {
  struct Case {
    MixFormat mix;
    bool is_float;
    uint32_t block_align;
  } cases[] = {
      {{kFormatTagFloat, 2, 48000, 32, 8}, true, 8},
      {{kFormatTagExtensible, 2, 48000, 32, 8}, true, 8},  // extensible 32-bit is float
      {{kFormatTagExtensible, 2, 48000, 16, 4}, false, 4},
      {{kFormatTagExtensible, 2, 48000, 24, 0}, false, 6},  // derived from channels × bits
      {{kFormatTagPCM, 2, 44100, 32, 0}, false, 8},
      {{kFormatTagPCM, 1, 44100, 16, 0}, false, 2},
      {{kFormatTagPCM, 0, 44100, 16, 0}, false, 0},  // nothing to derive from
  };
  for (const auto& c : cases) {
    // A block alignment of 0 is derived as channels × bits / 8, for example 2 × 24 / 8 = 6; with
    // zero channels it stays 0.
    auto f = CaptureFormat::FromMix(c.mix);
    EXPECT_EQ(f.IsFloat, c.is_float) << c.mix.FormatTag << "/" << c.mix.BitsPerSample;
    EXPECT_EQ(f.BlockAlign, c.block_align) << c.mix.FormatTag << "/" << c.mix.BitsPerSample;
    EXPECT_EQ(f.SampleRate, c.mix.SampleRate);
    EXPECT_EQ(f.Channels, c.mix.Channels);
  }
}

TEST(Conversion, PacketsOfEveryMixFormat) {
  struct Case {
    const char* name;
    MixFormat mix;
    uint32_t frames;
    double value;  // written into every channel
    size_t want_samples;
    int16_t want_value;
  } cases[] = {
      // 10 ms at 48 kHz: one third as many samples as frames.
      {"48 kHz stereo float", {kFormatTagFloat, 2, 48000, 32, 8}, 480, 0.5, 160, 16383},
      {"48 kHz extensible float", {kFormatTagExtensible, 2, 48000, 32, 8}, 480, -0.25, 160, -8191},
      {"44.1 kHz stereo 16-bit", {kFormatTagPCM, 2, 44100, 16, 4}, 441, 0.5, 160, 16383},
      {"44.1 kHz mono 16-bit, derived alignment", {kFormatTagPCM, 1, 44100, 16, 0}, 441, -0.5, 160, -16383},
      {"48 kHz 32-bit integer", {kFormatTagPCM, 2, 48000, 32, 8}, 480, 0.5, 160, 16383},
      {"48 kHz 24-bit decodes as zeros", {kFormatTagExtensible, 2, 48000, 24, 6}, 480, 0.5, 160, 0},
      {"96 kHz float", {kFormatTagFloat, 1, 96000, 32, 4}, 960, 1.0, 160, 32767},
      {"16 kHz mono 16-bit passes through", {kFormatTagPCM, 1, 16000, 16, 2}, 160, 0.25, 160, 8191},
      {"8 kHz mono doubles", {kFormatTagPCM, 1, 8000, 16, 2}, 80, 0.25, 160, 8191},
      {"float above full scale clamps", {kFormatTagFloat, 2, 48000, 32, 8}, 480, 2.0, 160, 32767},
      {"float below full scale clamps", {kFormatTagFloat, 2, 48000, 32, 8}, 480, -2.0, 160, -32768},
      {"64-bit float decodes as zeros", {kFormatTagFloat, 1, 48000, 64, 8}, 480, 0.5, 160, 0},
  };
  // Output length is frames × 16000 / rate, so 480 frames at 48 kHz and 80 frames at 8 kHz both
  // give 160 samples. Each decoded value v becomes trunc(v × 32767): 0.5 gives 16383 and -0.25
  // gives -8191. Values past ±1 clamp to 32767 and -32768, while 24-bit samples and 64-bit floats
  // decode as 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fmt = CaptureFormat::FromMix(c.mix);
    // The 64-bit case only needs the right length, because every sample is expected to decode as
    // 0. Constant writes only 4-byte floats, so this case is filled with arbitrary bytes.
    std::vector<uint8_t> packet = c.mix.BitsPerSample == 64
                                      ? std::vector<uint8_t>(static_cast<size_t>(c.frames) * 8, 0x3f)
                                      : Constant(c.mix, c.frames, c.value);
    // Each case is a fresh stream, so its resampling position starts at 0.
    double pos = 0;
    auto out = Samples(packFrames(packet, c.frames, fmt, &pos));
    ASSERT_EQ(out.size(), c.want_samples);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], c.want_value) << "sample " << i;
  }
}

TEST(Conversion, DownMixAveragesChannels) {
  const MixFormat mix{kFormatTagFloat, 3, 16000, 32, 12};
  std::vector<uint8_t> packet;
  for (int f = 0; f < 4; ++f) {
    PutF32(packet, 0.9f);
    PutF32(packet, -0.3f);
    PutF32(packet, 0.0f);
  }
  double pos = 0;
  auto out = Samples(packFrames(packet, 4, CaptureFormat::FromMix(mix), &pos));
  ASSERT_EQ(out.size(), 4u);
  // Each frame averages (0.9 - 0.3 + 0) / 3 = 0.2, and at 16 kHz there is no resampling, so every
  // output is trunc(0.2 × 32767) = 6553.
  for (auto s : out) EXPECT_EQ(s, static_cast<int16_t>(0.2 * 32767));
}

TEST(Conversion, NothingFromEmptyPacketsAndShortPacketsReadAsZero) {
  const auto fmt = CaptureFormat::FromMix({kFormatTagPCM, 1, 16000, 16, 2});
  // The position starts off zero to show that neither an empty packet nor a zero-channel format
  // moves it.
  double pos = 0.25;
  EXPECT_TRUE(packFrames({}, 0, fmt, &pos).empty());
  EXPECT_EQ(pos, 0.25);
  auto no_channels = fmt;
  no_channels.Channels = 0;
  std::vector<uint8_t> two_frames{0x00, 0x40, 0x00, 0x40};
  EXPECT_TRUE(packFrames(two_frames, 2, no_channels, &pos).empty());
  EXPECT_EQ(pos, 0.25);

  // The packet claims four frames but holds two: the missing ones are silence, not a crash.
  pos = 0;
  // Bytes 0x00, 0x40 are 0x4000 = 16384, which decodes to 0.5 and comes out as 16383; the two
  // frames beyond the data read as 0.
  auto out = Samples(packFrames(two_frames, 4, fmt, &pos));
  EXPECT_EQ(out, (std::vector<int16_t>{16383, 16383, 0, 0}));
  // The index reads as a byte offset: offset 3 would need bytes 3 and 4 of a four-byte packet, so
  // it yields 0, while offset 2 reads the second sample.
  EXPECT_EQ(decodeSample(two_frames, 3, fmt), 0);  // runs past the end
  EXPECT_EQ(decodeSample(two_frames, 2, fmt), 0.5);
}

TEST(Conversion, NotANumberBecomesSilence) {
  const auto fmt = CaptureFormat::FromMix({kFormatTagFloat, 1, 16000, 32, 4});
  std::vector<uint8_t> packet;
  // A NaN sample must come out as 0 and must not spill into the neighbouring sample.
  PutF32(packet, std::nanf(""));
  PutF32(packet, 0.5f);
  double pos = 0;
  EXPECT_EQ(Samples(packFrames(packet, 2, fmt, &pos)), (std::vector<int16_t>{0, 16383}));
}

// The conversion of one stream cut into packets must match the linear interpolation of the whole
// stream at positions k × step: no sample skipped or repeated at a boundary. Only a position that
// falls inside a packet's last frame holds that frame instead of blending with the next packet.
struct PhaseCase {
  const char* name;
  MixFormat mix;
  std::vector<uint32_t> packet_frames;
};

class PhaseContinuity : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(PhaseContinuity, PacketsMatchReferenceOfConcatenatedInput) {
  const auto& c = GetParam();
  const auto fmt = CaptureFormat::FromMix(c.mix);
  // The 0u initial value keeps the running sum in uint32_t.
  const uint32_t total = std::accumulate(c.packet_frames.begin(), c.packet_frames.end(), 0u);

  // A 440 Hz tone at 0.6 of full scale, left and right in opposite phase offsets.
  std::vector<double> mono(total);
  std::vector<uint8_t> stream;
  for (uint32_t f = 0; f < total; ++f) {
    double sum = 0;
    for (int ch = 0; ch < c.mix.Channels; ++ch) {
      // Each channel is shifted in phase by 0.3 rad times its index, so the down-mix really
      // averages different values.
      const double v = 0.6 * std::sin(2 * M_PI * 440 * f / c.mix.SampleRate + ch * 0.3);
      if (fmt.IsFloat) {
        PutF32(stream, static_cast<float>(v));
        // The reference averages each value as it was quantized into the stream, float-rounded
        // here and int16-truncated below, so only the conversion itself can differ.
        sum += static_cast<float>(v);
      } else {
        const auto s = static_cast<int16_t>(v * 32768);
        PutInt(stream, s, 2);
        sum += s / 32768.0;
      }
    }
    mono[f] = sum / c.mix.Channels;
  }
  std::vector<bool> last_of_packet(total, false);
  // Marks the last frame of each packet; for packets of 480, 480 and 481 frames these are indexes
  // 479, 959 and 1440.
  for (uint32_t end = 0; uint32_t n : c.packet_frames) last_of_packet[(end += n) - 1] = true;

  // The step is input frames per output sample: 3 at 48 kHz, 2.75625 at 44.1 kHz and 1.378125 at
  // 22.05 kHz.
  const double step = c.mix.SampleRate / 16000.0;
  std::vector<int16_t> want;
  for (uint64_t k = 0;; ++k) {
    const double x = static_cast<double>(k) * step;
    if (x >= total) break;
    const auto i = static_cast<uint32_t>(x);
    const double t = x - i;
    // Inside a packet the reference blends frames i and i + 1. At a packet's last frame,
    // packFrames has not yet seen the next frame, so the value holds; this also keeps i + 1 within
    // the stream at the final frame.
    const double v = last_of_packet[i] ? mono[i] : (1 - t) * mono[i] + t * mono[i + 1];
    want.push_back(static_cast<int16_t>(std::trunc(v * 32767)));
  }

  std::vector<int16_t> got;
  double pos = 0;
  size_t offset = 0;
  for (uint32_t n : c.packet_frames) {
    const size_t bytes = static_cast<size_t>(n) * fmt.BlockAlign;
    // Each packet is passed as its own subspan, with pos carried across the calls just as a
    // capture loop would carry it.
    auto part = Samples(packFrames(std::span(stream).subspan(offset, bytes), n, fmt, &pos));
    got.insert(got.end(), part.begin(), part.end());
    offset += bytes;
  }
  ASSERT_EQ(got.size(), want.size());
  // A tolerance of 1 absorbs rounding differences between the double-precision reference and the
  // conversion's own arithmetic.
  for (size_t k = 0; k < got.size(); ++k) ASSERT_NEAR(got[k], want[k], 1) << "sample " << k;
}

// Packet sizes of 1, 2, 3 and other odd counts put packet ends at many phases of the step,
// including packets shorter than one step that yield no sample.
INSTANTIATE_TEST_SUITE_P(
    Table, PhaseContinuity,
    ::testing::Values(PhaseCase{"float48k", {kFormatTagFloat, 2, 48000, 32, 8}, {480, 480, 481, 479, 1, 2, 1024, 333}},
                      PhaseCase{"pcm44k", {kFormatTagPCM, 2, 44100, 16, 4}, {437, 512, 300, 1, 7, 1000, 123, 441}},
                      PhaseCase{"float22k", {kFormatTagFloat, 1, 22050, 32, 4}, {220, 223, 3, 500, 97}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cw::audio
