/*
 * Runs one capturer's capture. Start creates the queue and a cancellable context and starts
 * runCaptureLoop on its own thread. The loop opens a session on the backend, polls it with Drain,
 * converts packets to 16 kHz mono blocks and offers them to the queue; after a failure it reopens
 * after a doubling backoff. Stop cancels, waits for the thread and only then closes the queue. mu_
 * guards initialized_, capturing_, queue_ and cancel_, and the loop thread never takes it.
 */
#include "infrastructure/audio/engine.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/log.h"

namespace cw::audio {

CaptureEngine::CaptureEngine(BackendPtr backend, Clock& clock, CaptureParams params)
    : backend_(std::move(backend)), clock_(clock), params_(std::move(params)) {}

CaptureEngine::~CaptureEngine() { Stop(); }

void CaptureEngine::MarkInitialized() {
  std::unique_lock lk(mu_);
  initialized_ = true;
}

Expected<AudioQueue> CaptureEngine::Start(const ContextPtr& ctx) {
  std::unique_lock lk(mu_);
  if (capturing_) return Fail(NewError("already capturing"));
  if (!initialized_) return Fail(NewError("capturer not initialized"));
  auto queue = MakeChan<AudioChunk>(kAudioQueueCapacity);
  // A child context lets Stop end the loop without cancelling the caller's context. The caller
  // cancelling ctx also ends the loop, but capturing_ stays set until Stop.
  auto [loop_ctx, cancel] = WithCancel(ctx);
  queue_ = queue;
  cancel_ = cancel;
  capturing_ = true;
  // The capture loop blocks on the device for the life of the capture: a thread of its own,
  // named "audio-loopback" or "audio-mic".
  tasks_.GoDedicated("audio-" + params_.LogLabel,
                     [this, loop_ctx = loop_ctx, queue](const ContextPtr&) { runCaptureLoop(loop_ctx, queue); });
  return queue;
}

Error CaptureEngine::Stop() {
  std::unique_lock lk(mu_);
  if (!capturing_) return {};
  cancel_();
  // Waiting for the loop before closing means the closed queue follows the last block. Holding mu_
  // during the wait cannot block the loop, which never locks it.
  tasks_.Wait();
  capturing_ = false;
  queue_->Close();
  queue_.reset();
  cancel_ = nullptr;
  return {};
}

bool CaptureEngine::IsCapturing() const {
  std::shared_lock lk(mu_);
  return capturing_;
}

Error CaptureEngine::Close() {
  Stop();
  std::unique_lock lk(mu_);
  // Start then refuses until MarkInitialized is called again.
  initialized_ = false;
  return {};
}

bool CaptureEngine::sleep(const ContextPtr& ctx, Duration d) {
  ChanTimer timer(clock_, d);
  bool fired = false;
  Select().Recv(timer.C(), [&](std::optional<SysTime>) { fired = true; }).Done(ctx, [] {}).Wait();
  // Returns false when ctx ended first, or ended as the timer fired, so the callers stop.
  return fired && !ctx->Done();
}

void CaptureEngine::runCaptureLoop(const ContextPtr& ctx, const AudioQueue& queue) {
  const std::string prefix = backend_->Name() + " " + params_.LogLabel;
  Duration backoff = kInitialBackoff;
  int failures = 0;
  while (!ctx->Done()) {
    bool delivered = false;
    Error err = runCaptureSession(ctx, queue, &delivered);
    if (ctx->Done()) break;
    if (delivered) {
      // The device worked until it failed: a new failure, not the old one continuing.
      backoff = kInitialBackoff;
      failures = 0;
    }
    if (err) {
      // The first failure in a row is logged as an error. Later ones are logged as warnings with
      // the count and the backoff about to be waited.
      const int previous = failures++;
      if (previous == 0) {
        LogError(prefix + " session ended; retrying", {{"err", err}, {"component", "audio"}});
      } else {
        LogWarn(prefix + " session still failing; retrying",
                {{"err", err}, {"failures", failures}, {"backoff", backoff}, {"component", "audio"}});
      }
    } else {
      backoff = kInitialBackoff;
      failures = 0;
    }
    if (!sleep(ctx, backoff)) break;
    // Doubling after the wait means the first retry waits kInitialBackoff.
    if (err) backoff = std::min<Duration>(backoff * 2, kMaxBackoff);
  }
}

Error CaptureEngine::runCaptureSession(const ContextPtr& ctx, const AudioQueue& queue, bool* delivered) {
  auto opened = backend_->Open(ctx, params_.Flow, params_.Loopback);
  if (!opened) return opened.error();
  std::unique_ptr<CaptureSession> session = std::move(*opened);
  const CaptureFormat format = CaptureFormat::FromMix(session->Format());
  // The read position starts over with each session, since the device and its format may have
  // changed.
  double position = 0;
  std::vector<uint8_t> silence;

  auto on_packet = [&](const Packet& p) {
    // Empty packets do not count as delivery, so they do not reset the backoff.
    if (p.Frames == 0) return;
    *delivered = true;
    std::span<const uint8_t> data = p.Data;
    if (p.Silent) {
      silence.assign(static_cast<size_t>(p.Frames) * format.BlockAlign, 0);
      data = silence;
    }
    auto pcm = packFrames(data, p.Frames, format, &position);
    if (pcm.empty()) return;
    AudioChunk chunk{std::move(pcm), params_.BlockLabel, kTargetSampleRate, 1, clock_.Now()};
    queue->TrySend(std::move(chunk));  // a full queue drops the block: capture never waits
  };

  while (sleep(ctx, kPollInterval)) {
    if (Error err = session->Drain(on_packet)) return err;
  }
  return {};
}

}  // namespace cw::audio
