// Starting and stopping an interview session (listening), and the interview-active flag.
#include "base/printer.h"
#include "live/pipeline.h"

namespace cw::live {

void Pipeline::StartListening() {
  // sessionMu_ stays held until sessionActive_ is set, so two concurrent starts cannot launch two
  // audio loops.
  std::lock_guard lk(sessionMu_);
  if (sessionActive_) {
    Println("[DEBUG] Interview session already active");
    return;
  }
  Println("[DEBUG] Starting interview session...");
  // A child of the shell context; StopInterviewSession cancels it through cancel_, which is
  // guarded by listenMu_.
  auto [lctx, cancel] = WithCancel(shellContext());
  {
    std::lock_guard l(listenMu_);
    cancel_ = cancel;
  }
  goLoop(
      "dual-listening", [this, lctx](const ContextPtr&) { startDualListening(lctx); }, "live-audio");
  sessionActive_ = true;
  Println("[DEBUG] Interview session started");
}

void Pipeline::StopInterviewSession() {
  std::unique_lock lk(sessionMu_);
  if (!sessionActive_) {
    Println("[DEBUG] No active interview session to stop");
    return;
  }
  Println("[DEBUG] Stopping interview session...");
  {
    std::lock_guard l(listenMu_);
    if (cancel_) cancel_();
    cancel_ = nullptr;
  }
  // The listening context is cancelled first, then each capturer is stopped; Stop waits for its
  // capture loop to end.
  if (speakerCapturer_) speakerCapturer_->Stop();
  if (micCapturer_) micCapturer_->Stop();
  cleanupStreamingSTT();
  {
    std::lock_guard l(sttBufferMu_);
    sttAudioBuffers_.reset();
  }
  {
    std::lock_guard l(stateMu_);
    activeSpeaker_.clear();
    speakerState_ = AudioState{};
    speakerState_.stoppedAt = clock_->Now() - 1s;
    micState_ = AudioState{};
  }
  sessionActive_ = false;
  emit("status", "ready", "Session stopped");
  Println("[DEBUG] Interview session stopped");
  // The lock is released before interviewStopped runs, because that callback is promised that no
  // pipeline lock is held.
  lk.unlock();
  if (deps_.interviewStopped) deps_.interviewStopped();
}

bool Pipeline::IsSessionActive() {
  std::lock_guard lk(sessionMu_);
  return sessionActive_;
}

}  // namespace cw::live
