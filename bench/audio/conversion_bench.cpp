// Conversion of one 20 ms device packet into a 16 kHz mono block, for the usual device formats.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "infrastructure/audio/audio_chunk.h"
#include "infrastructure/audio/conversion.h"

namespace {

using namespace cw::audio;

// Builds interleaved frames of a 440 Hz sine at half amplitude, with the same sample in every
// channel. Float formats store each sample as 4 bytes in host order, and every other format as
// 16-bit little-endian.
std::vector<uint8_t> Tone(const MixFormat& mix, uint32_t frames) {
  std::vector<uint8_t> out;
  for (uint32_t f = 0; f < frames; ++f)
    for (int c = 0; c < mix.Channels; ++c) {
      const float v = 0.5f * std::sin(2 * M_PI * 440 * f / mix.SampleRate);
      if (mix.FormatTag == kFormatTagFloat) {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        out.insert(out.end(), b, b + 4);
      } else {
        // The scaled value is truncated to int16 and then reinterpreted as uint16, so its two
        // bytes can be split low first. For example, v = -0.5 gives -16383, which is 0xC001 and is
        // written as 0x01 and then 0xC0.
        const auto s = static_cast<uint16_t>(static_cast<int16_t>(v * 32767));
        out.push_back(static_cast<uint8_t>(s & 0xff));
        out.push_back(static_cast<uint8_t>(s >> 8));
      }
    }
  return out;
}

void Convert20ms(benchmark::State& state, MixFormat mix) {
  // SampleRate / 50 is one 20 ms packet: 48000 gives 960 frames and 44100 gives 882.
  const uint32_t frames = mix.SampleRate / 50;
  const auto packet = Tone(mix, frames);
  const auto fmt = CaptureFormat::FromMix(mix);
  // pos is handed to packFrames on every iteration and is never reset between them.
  double pos = 0;
  for (auto _ : state) {
    auto pcm = packFrames(packet, frames, fmt, &pos);
    benchmark::DoNotOptimize(pcm.data());
  }
}
BENCHMARK_CAPTURE(Convert20ms, Float48kStereo, MixFormat{kFormatTagFloat, 2, 48000, 32, 8});
BENCHMARK_CAPTURE(Convert20ms, Pcm44k1Stereo, MixFormat{kFormatTagPCM, 2, 44100, 16, 4});
BENCHMARK_CAPTURE(Convert20ms, Float44k1Stereo, MixFormat{kFormatTagFloat, 2, 44100, 32, 8});

// The level check the pipeline runs on every converted block.
void IsSilent20ms(benchmark::State& state) {
  // The chunk is converted once before the loop, so only IsSilent is timed. It checks a
  // 0.5-amplitude tone against a 0.01 threshold.
  const auto packet = Tone({kFormatTagFloat, 2, 48000, 32, 8}, 960);
  double pos = 0;
  AudioChunk chunk{packFrames(packet, 960, CaptureFormat::FromMix({kFormatTagFloat, 2, 48000, 32, 8}), &pos),
                   kSourceSpeaker,
                   16000,
                   1,
                   {}};
  for (auto _ : state) benchmark::DoNotOptimize(chunk.IsSilent(0.01f));
}
BENCHMARK(IsSilent20ms);

}  // namespace
