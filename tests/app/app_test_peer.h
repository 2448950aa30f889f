#pragma once
// Reaches the application object's internal pipeline steps so tests can drive them one by
// one on the test's thread.
#include <chrono>
#include <thread>

#include "app/app.h"

namespace cw {

class AppTestPeer {
 public:
  explicit AppTestPeer(App& a) : app_(a), live_(*a.live_) {}
  stt::Registry& sttRegistry() { return app_.sttRegistry_; }
  providers::ProviderRegistry& providerRegistry() { return app_.providerRegistry_; }
  void handleAudioChunk(const std::string& source, const audio::AudioChunk& c) { live_.handleAudioChunk(source, c); }
  void processSTTEvent(const stt::TranscriptionEvent& e) { live_.processSTTEvent(e); }
  void checkSilenceAndInterruptions() { live_.checkSilenceAndInterruptions(); }
  void setSessionRecordRunning(bool on) { live_.sessionRecordRunning_ = on; }
  std::string activeSpeaker() {
    std::lock_guard lk(live_.stateMu_);
    return live_.activeSpeaker_;
  }
  SysTime speakerStoppedAt() {
    std::lock_guard lk(live_.stateMu_);
    return live_.speakerState_.stoppedAt;
  }
  size_t conversationSize() {
    std::lock_guard lk(live_.stateMu_);
    return live_.conversation_.size();
  }
  void addEntry(const std::string& speaker, const std::string& text) {
    std::lock_guard lk(live_.stateMu_);
    auto now = live_.clock_->Now();
    live_.conversation_.push_back(ConversationEntry{speaker, text, now, now, false, "transcript"});
  }
  // Waits (bounded) until at most n background tasks run, e.g. only a session's autosave.
  // A task group signals only when its last pooled task ends and offers no wait with a bound
  // or for a count above zero, so the count is polled.
  bool waitForTasksAtMost(size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (live_.tasks_.Running() + app_.tasks_.Running() > n)
      if (std::chrono::steady_clock::now() > until) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }
  std::vector<ConversationEntry> conversation() {
    std::lock_guard lk(live_.stateMu_);
    return live_.conversation_;
  }
  void markAllProcessed() {
    std::lock_guard lk(live_.stateMu_);
    for (auto& e : live_.conversation_) e.Processed = true;
  }
  void setPendingScreenshot(std::string png) {
    std::lock_guard lk(live_.stateMu_);
    live_.pendingScreenshot_ = std::move(png);
  }

 private:
  App& app_;
  live::Pipeline& live_;
};

}  // namespace cw
