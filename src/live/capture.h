#pragma once
// What the pipeline needs of a capturer: a queue of 16 kHz mono blocks per run.
#include <memory>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "infrastructure/audio/audio_chunk.h"

namespace cw {

using AudioQueue = ChanPtr<audio::AudioChunk>;

class AudioCapturer {
 public:
  virtual ~AudioCapturer() = default;
  // The application marks a capturer usable once it has created it; Close undoes it.
  virtual void MarkInitialized() {}
  // A new queue that closes when the capture stops.
  virtual Expected<AudioQueue> Start(const ContextPtr& ctx) = 0;
  // Waits until the capture loop has ended; the queue is closed afterwards.
  virtual Error Stop() = 0;
  virtual Error Close() = 0;
  virtual bool IsCapturing() = 0;
};

// Wraps one of the platform capturer classes.
template <class C>
class CapturerAdapter : public AudioCapturer {
 public:
  explicit CapturerAdapter(std::unique_ptr<C> c) : c_(std::move(c)) {}
  void MarkInitialized() override { c_->MarkInitialized(); }
  Expected<AudioQueue> Start(const ContextPtr& ctx) override { return c_->Start(ctx); }
  Error Stop() override { return c_->Stop(); }
  Error Close() override { return c_->Close(); }
  bool IsCapturing() override { return c_->IsCapturing(); }
  C& get() { return *c_; }

 private:
  std::unique_ptr<C> c_;
};

}  // namespace cw
