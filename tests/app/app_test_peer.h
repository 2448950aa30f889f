#pragma once
// Reaches the application object's internal pipeline steps so tests can drive them one by
// one on the test's thread.
#include <chrono>
#include <thread>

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
  // Waits (bounded) until at most n background tasks run, e.g. only a session's autosave.
  bool waitForTasksAtMost(size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (app_.tasks_.Running() > n)
      if (std::chrono::steady_clock::now() > until) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }
  std::vector<ConversationEntry> conversation() {
    std::lock_guard lk(app_.stateMu_);
    return app_.conversation_;
  }
  void markAllProcessed() {
    std::lock_guard lk(app_.stateMu_);
    for (auto& e : app_.conversation_) e.Processed = true;
  }
  void setPendingScreenshot(std::string png) {
    std::lock_guard lk(app_.stateMu_);
    app_.pendingScreenshot_ = std::move(png);
  }

 private:
  App& app_;
};

}  // namespace cw
