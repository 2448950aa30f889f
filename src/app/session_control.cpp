// Starting and stopping an interview session (listening), and the interview-active flag.
#include "app/app.h"
#include "base/printer.h"

namespace cw {

Error App::validateAuthForInterview() {
  // Sign-in is not part of this build yet; every interview is allowed.
  return {};
}

Error App::StartInterviewSession() {
  if (auto e = validateAuthForInterview()) {
    Printf("[ERROR] Auth validation failed: %v\n", e);
    return e;
  }
  std::lock_guard lk(sessionMu_);
  if (sessionActive_) {
    Println("[DEBUG] Interview session already active");
    return {};
  }
  Println("[DEBUG] Starting interview session...");
  auto [lctx, cancel] = WithCancel(shellContext());
  {
    std::lock_guard l(listenMu_);
    cancel_ = cancel;
  }
  safeGo("dual-listening", [this, lctx](const ContextPtr&) { startDualListening(lctx); });
  sessionActive_ = true;
  Println("[DEBUG] Interview session started");
  return {};
}

void App::StopInterviewSession() {
  std::lock_guard lk(sessionMu_);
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
}

bool App::IsSessionActive() {
  std::lock_guard lk(sessionMu_);
  return sessionActive_;
}

}  // namespace cw
