/*
 * Computes the length, float samples, mono form and loudness of a block of 16-bit little-endian
 * PCM. Each method reads Data in whole samples or frames and ignores trailing bytes that do not
 * fill one.
 */
#include "infrastructure/audio/audio_chunk.h"

namespace cw::audio {

namespace {
int16_t SampleAt(const std::vector<uint8_t>& d, size_t byte) {
  return static_cast<int16_t>(static_cast<uint16_t>(d[byte]) | (static_cast<uint16_t>(d[byte + 1]) << 8));
}
}  // namespace

cw::Duration AudioChunk::Duration() const {
  if (SampleRate <= 0 || Channels <= 0) return cw::Duration::zero();
  const int64_t frames = static_cast<int64_t>(Data.size()) / (static_cast<int64_t>(Channels) * 2);
  // The count of whole frames is multiplied by 10^9 and divided by the rate. For example, 32000
  // bytes of mono at 16000 Hz are 16000 frames, which is one second.
  return cw::Duration(frames * 1'000'000'000 / SampleRate);
}

int64_t AudioChunk::DurationMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Duration()).count();
}

std::vector<float> AudioChunk::ToFloat32() const {
  std::vector<float> out(Data.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(SampleAt(Data, i * 2)) / 32768.0f;
  return out;
}

AudioChunk AudioChunk::ToMono() const {
  if (Channels == 1) return *this;
  AudioChunk mono;
  mono.Source = Source;
  mono.SampleRate = SampleRate;
  mono.Channels = 1;
  mono.Timestamp = Timestamp;
  // Two channels are assumed whenever Channels is not 1, and each 4-byte frame becomes one 2-byte
  // sample. For example, -3 and 0 average to -1.
  const size_t frames = Data.size() / 4;
  mono.Data.resize(frames * 2);
  for (size_t f = 0; f < frames; ++f) {
    const int v = (static_cast<int>(SampleAt(Data, f * 4)) + SampleAt(Data, f * 4 + 2)) / 2;
    mono.Data[f * 2] = static_cast<uint8_t>(v & 0xff);
    mono.Data[f * 2 + 1] = static_cast<uint8_t>((v >> 8) & 0xff);
  }
  return mono;
}

bool AudioChunk::IsSilent(float threshold) const {
  const auto samples = ToFloat32();
  if (samples.empty()) return true;
  float sum = 0;
  for (float s : samples) sum += s * s;
  const float mean_square = sum / static_cast<float>(samples.size());
  // Comparing squares avoids a square root: an RMS below the threshold is the same as the
  // threshold squared exceeding the mean square.
  return threshold * threshold > mean_square;
}

}  // namespace cw::audio
