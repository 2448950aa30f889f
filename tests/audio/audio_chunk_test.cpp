/*
 * Checks AudioChunk's derived values on little-endian 16-bit PCM: duration from byte count, rate
 * and channels, scaling to floats, stereo-to-mono averaging and the RMS silence test.
 */
#include "infrastructure/audio/audio_chunk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace cw::audio {
namespace {

std::vector<uint8_t> Pcm(std::initializer_list<int16_t> samples) {
  std::vector<uint8_t> out;
  for (int16_t s : samples) {
    // Casting through uint16_t keeps a negative sample's two's-complement bits, so -3 is written
    // as 0xFD then 0xFF.
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xff));
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  return out;
}

TEST(AudioChunk, DurationFromBytesRateAndChannels) {
  struct Case {
    size_t bytes;
    int rate, channels;
    int64_t ns, ms;
  } cases[] = {
      {32000, 16000, 1, 1'000'000'000, 1000},  // one second of 16 kHz mono
      {640, 16000, 1, 20'000'000, 20},         // one 20 ms block
      {640, 16000, 2, 10'000'000, 10},         // stereo halves it
      {33, 16000, 1, 1'000'000, 1},            // a trailing odd byte is no sample
      {30, 16000, 1, 937'500, 0},              // whole milliseconds are truncated
      {640, 0, 1, 0, 0},                       // no rate
      {640, 16000, 0, 0, 0},                   // no channels
      {640, -16000, 1, 0, 0},
  };
  // Duration counts whole two-byte samples per channel: 30 bytes are 15 samples, and 15 / 16000 s
  // is 937,500 ns, which truncates to 0 ms. A zero or negative rate, or zero channels, gives zero.
  for (const auto& c : cases) {
    AudioChunk chunk{std::vector<uint8_t>(c.bytes), kSourceSpeaker, c.rate, c.channels, {}};
    EXPECT_EQ(chunk.Duration().count(), c.ns) << c.bytes << " bytes @" << c.rate << "x" << c.channels;
    EXPECT_EQ(chunk.DurationMs(), c.ms) << c.bytes << " bytes @" << c.rate << "x" << c.channels;
  }
}

TEST(AudioChunk, ToFloat32ScalesEverySampleRegardlessOfChannels) {
  AudioChunk chunk{Pcm({-32768, 16384, 0, 32767}), kSourceMicrophone, 16000, 2, {}};
  chunk.Data.push_back(0x7f);  // trailing partial sample
  auto f = chunk.ToFloat32();
  // Samples are divided by 32768, so -32768 is exactly -1 and 32767 falls just short of 1; the odd
  // trailing byte is ignored and the channel count plays no part.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], -1.0f);
  EXPECT_EQ(f[1], 0.5f);
  EXPECT_EQ(f[2], 0.0f);
  EXPECT_FLOAT_EQ(f[3], 32767.0f / 32768.0f);
  EXPECT_TRUE(AudioChunk{}.ToFloat32().empty());
}

TEST(AudioChunk, ToMonoAveragesStereoTowardZeroAndKeepsMonoAsIs) {
  const SysTime t = SysTime(std::chrono::seconds(1700000000));
  AudioChunk stereo{Pcm({-3, 0, 3, 0, 32767, 32767, -32768, -32768, 100}), kSourceSpeaker, 16000, 2, t};
  stereo.Data.resize(stereo.Data.size() - 1);  // a trailing partial frame (one sample and a half)
  AudioChunk mono = stereo.ToMono();
  // Frames (-3, 0) and (3, 0) average to -1.5 and 1.5, which truncate toward zero to -1 and 1.
  // Full-scale pairs keep their value without overflow, and the partial last frame is dropped.
  EXPECT_EQ(mono.Data, Pcm({-1, 1, 32767, -32768}));
  EXPECT_EQ(mono.Channels, 1);
  EXPECT_EQ(mono.SampleRate, 16000);
  EXPECT_EQ(mono.Source, kSourceSpeaker);
  EXPECT_EQ(mono.Timestamp, t);

  AudioChunk already{Pcm({5, -7, 9}), kSourceMicrophone, 16000, 1, t};
  AudioChunk same = already.ToMono();
  EXPECT_EQ(same.Data, already.Data);
  EXPECT_EQ(same.Channels, 1);
  EXPECT_EQ(same.Source, already.Source);
}

TEST(AudioChunk, IsSilentComparesRmsWithThreshold) {
  // An empty chunk counts as silent even at threshold 0, unlike the all-zero chunk below, whose
  // RMS of 0 is not below 0.
  EXPECT_TRUE(AudioChunk{}.IsSilent(0.01f));
  EXPECT_TRUE(AudioChunk{}.IsSilent(0.0f));

  AudioChunk full{Pcm({32767, -32768, 32767, -32768}), kSourceSpeaker, 16000, 1, {}};
  EXPECT_FALSE(full.IsSilent(0.5f));

  // 8192 / 32768 is 0.25 for every sample, so the RMS is exactly 0.25.
  AudioChunk quarter{Pcm({8192, -8192, 8192, -8192}), kSourceSpeaker, 16000, 1, {}};  // RMS exactly 0.25
  EXPECT_FALSE(quarter.IsSilent(0.25f));  // at the threshold is not below it
  EXPECT_TRUE(quarter.IsSilent(0.2501f));
  EXPECT_FALSE(quarter.IsSilent(0.1f));

  AudioChunk zeros{Pcm({0, 0, 0}), kSourceSpeaker, 16000, 1, {}};
  EXPECT_TRUE(zeros.IsSilent(0.001f));
  EXPECT_FALSE(zeros.IsSilent(0.0f));
}

}  // namespace
}  // namespace cw::audio
