#pragma once
// Reaches the application object's internal pipeline steps so tests can drive them one by
// one on the test's thread.
#include "app/app.h"

namespace cw {

class AppTestPeer {
 public:
  explicit AppTestPeer(App& a) : app_(a) {}
  stt::Registry& sttRegistry() { return app_.sttRegistry_; }
  providers::ProviderRegistry& providerRegistry() { return app_.providerRegistry_; }
  void handleAudioChunk(const std::string& source, const audio::AudioChunk& c) { app_.handleAudioChunk(source, c); }
  void processSTTEvent(const stt::TranscriptionEvent& e) { app_.processSTTEvent(e); }
  void checkSilenceAndInterruptions() { app_.checkSilenceAndInterruptions(); }
  void setSessionRecordRunning(bool on) { app_.sessionRecordRunning_ = on; }
  std::string activeSpeaker() {
    std::lock_guard lk(app_.stateMu_);
    return app_.activeSpeaker_;
  }
  SysTime speakerStoppedAt() {
    std::lock_guard lk(app_.stateMu_);
    return app_.speakerState_.stoppedAt;
  }
  size_t conversationSize() {
    std::lock_guard lk(app_.stateMu_);
    return app_.conversation_.size();
  }
  void addEntry(const std::string& speaker, const std::string& text) {
    std::lock_guard lk(app_.stateMu_);
    auto now = app_.clock_->Now();
    app_.conversation_.push_back(ConversationEntry{speaker, text, now, now, false, "transcript"});
  }
  void setPendingScreenshot(std::string png) {
    std::lock_guard lk(app_.stateMu_);
    app_.pendingScreenshot_ = std::move(png);
  }

 private:
  App& app_;
};

}  // namespace cw
