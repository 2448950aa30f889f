#pragma once
// Collaborators of the live pipeline for the benchmarks: capturers, a transcription provider
// that discards audio, an AI provider that stamps when a prompt arrives and hands its answer
// queue to the benchmark, and a shell that stamps answer pieces. Each class's mu guards all
// of its fields.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/capture.h"
#include "providers/provider.h"
#include "shell/shell.h"
#include "stt/provider.h"

namespace cw::bench {

using SteadyTime = std::chrono::steady_clock::time_point;
inline constexpr auto kWaitBound = std::chrono::seconds(5);

// Points HOME (and the XDG data directory) at a fresh temporary directory while alive.
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/cw-bench-home-XXXXXX";
    if (const char* d = ::mkdtemp(tmpl)) dir_ = d;
    Save("HOME", home_);
    Save("XDG_DATA_HOME", xdg_);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / ".local" / "share").c_str(), 1);
  }
  ~TempHome() {
    Restore("HOME", home_);
    Restore("XDG_DATA_HOME", xdg_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  static void Save(const char* name, std::optional<std::string>& into) {
    const char* v = std::getenv(name);
    into = v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void Restore(const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::filesystem::path dir_;
  std::optional<std::string> home_, xdg_;
};

class ScriptedCapturer : public AudioCapturer {
 public:
  Expected<AudioQueue> Start(const ContextPtr&) override {
    std::lock_guard lk(mu);
    if (queue) return Fail(NewError("already capturing"));
    queue = MakeChan<audio::AudioChunk>(500);
    return queue;
  }
  Error Stop() override {
    std::lock_guard lk(mu);
    if (queue) queue->Close();
    queue.reset();
    return {};
  }
  Error Close() override { return Stop(); }
  bool IsCapturing() override {
    std::lock_guard lk(mu);
    return queue != nullptr;
  }

  std::mutex mu;
  AudioQueue queue;
};

// Accepts and drops every portion, as a provider whose network write costs nothing would.
class DiscardingSTT : public stt::Provider {
 public:
  std::string ID() const override { return "elevenlabs"; }
  std::string Name() const override { return "ElevenLabs"; }
  std::string Type() const override { return stt::kTypeAPI; }
  std::string Status() const override { return stt::kStatusAvailable; }
  std::string GetStatusError() const override { return ""; }
  bool IsConfigured() const override { return true; }
  std::string GetConfigHint() const override { return ""; }
  void SetAPIKey(const std::string&) override {}
  Error CheckAvailability() override { return {}; }
  std::vector<stt::Language> GetSupportedLanguages() const override {
    return {{"auto", "Auto-detect", ""}, {"en", "English", ""}};
  }
  std::string GetCurrentLanguage() const override { return "en"; }
  Error SetLanguage(const std::string&) override { return {}; }
  bool SupportsLanguageSelection() const override { return true; }
  Duration TrailingSilenceDuration() const override { return std::chrono::seconds(3); }
  Error StartStreaming(const ContextPtr&, const std::string& source) override {
    std::lock_guard lk(mu);
    streaming.insert(source);
    return {};
  }
  Error StopStreaming(const std::string& source) override {
    std::lock_guard lk(mu);
    streaming.erase(source);
    return {};
  }
  bool IsStreaming(const std::string& source) const override {
    std::lock_guard lk(mu);
    return streaming.count(source) != 0;
  }
  Error SendAudio(const ContextPtr&, const std::string&, const std::string& pcm, int) override {
    std::lock_guard lk(mu);
    sentBytes += pcm.size();
    return {};
  }
  Error Commit(const std::string&) override { return {}; }
  stt::EventChan Subscribe() override {
    std::lock_guard lk(mu);
    auto c = MakeChan<stt::TranscriptionEvent>(100);
    subs.push_back(c);
    return c;
  }
  void UnsubscribeChannel(const stt::EventChan& ch) override {
    std::lock_guard lk(mu);
    std::erase(subs, ch);
    ch->Close();
  }
  void Unsubscribe() override {
    std::lock_guard lk(mu);
    for (auto& s : subs) s->Close();
    subs.clear();
  }
  // Hands an event to every subscriber the way the provider's reader does.
  void Publish(const stt::TranscriptionEvent& ev) {
    std::vector<stt::EventChan> s;
    {
      std::lock_guard lk(mu);
      s = subs;
    }
    for (auto& c : s) c->TrySend(ev);
  }
  size_t Subscribers() {
    std::lock_guard lk(mu);
    return subs.size();
  }

  mutable std::mutex mu;
  std::set<std::string> streaming;
  size_t sentBytes = 0;
  std::vector<stt::EventChan> subs;
};

// Decision prompts get `decision` at once; every answer prompt gets an open queue that the
// benchmark feeds (AnswerQueue).
class BenchAI : public providers::ContextAwareProvider {
 public:
  using Chunk = providers::StreamChunk;
  Error CheckAvailability() override { return {}; }
  Error EndSession() override { return {}; }
  std::vector<providers::ModelInfo> GetCustomModels() override { return {}; }
  std::string GetDefaultModel() override { return "m1"; }
  std::vector<providers::ModelInfo> GetDefaultModels() override { return {{"m1", true}}; }
  std::vector<providers::ModelInfo> GetModels() override { return {{"m1", true}}; }
  providers::SessionInfo GetSessionInfo() override { return sessions.GetSessionInfo(); }
  bool HasActiveSession() override { return false; }
  std::string ID() override { return "groq-api"; }
  std::string Name() override { return "Groq"; }
  void SetCustomModels(std::vector<providers::ModelInfo>) override {}
  Error StartSession(const std::string&) override { return {}; }
  providers::ProviderStatus Status() override { return providers::kStatusAvailable; }
  providers::ProviderType Type() override { return providers::kTypeAPI; }
  providers::SessionManager& GetSessionManager() override { return sessions; }
  void AddConversationToContext(const std::string& text) override { context.AddBunch(text); }
  providers::ConversationContext& GetConversationContext() override { return context; }

  Expected<providers::StreamQueue> SendPrompt(const ContextPtr&, const std::string& prompt,
                                              const providers::PromptOptions&) override {
    const SteadyTime entered = std::chrono::steady_clock::now();
    const bool isDecision = prompt.find("Response Decision Task") != std::string::npos;
    auto q = MakeChan<Chunk>(providers::kStreamQueueCapacity);
    std::string reply;
    {
      std::lock_guard lk(mu);
      if (isDecision) {
        decisionEntered.push_back(entered);
        reply = decision;
      } else {
        answerQueues.push_back(q);
      }
    }
    cv.notify_all();
    if (isDecision) {
      q->TrySend(Chunk{reply, false, {}});
      q->TrySend(Chunk{"", true, {}});
      q->Close();
    }
    return q;
  }

  void SetDecision(std::string reply) {
    std::lock_guard lk(mu);
    decision = std::move(reply);
  }
  // When the n-th decision prompt (1-based) reached the provider; none if it did not in time.
  std::optional<SteadyTime> WaitDecision(size_t n) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, kWaitBound, [&] { return decisionEntered.size() >= n; })) return std::nullopt;
    return decisionEntered[n - 1];
  }
  // The queue of the n-th answer prompt (1-based); null if it did not arrive in time.
  providers::StreamQueue WaitAnswerQueue(size_t n) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, kWaitBound, [&] { return answerQueues.size() >= n; })) return nullptr;
    return answerQueues[n - 1];
  }

  std::mutex mu;
  std::condition_variable cv;
  std::string decision = "NO";
  std::vector<SteadyTime> decisionEntered;
  std::vector<providers::StreamQueue> answerQueues;
  providers::SessionManager sessions{"groq-api"};
  providers::ConversationContext context;
};

// Counts events by name and stamps each "response:stream" event as it is handed over.
class BenchShell : public shell::Shell {
 public:
  void Emit(const std::string& name, const Json&) override {
    const SteadyTime now = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu_);
      if (name == "response:stream") streamAt_.push_back(now);
      ++counts_[name];
    }
    cv_.notify_all();
  }
  void SetTitle(const std::string&) override {}
  void SetAlwaysOnTop(bool) override {}
  void Hide() override {}
  void Quit() override {}
  void ShowMessageDialog(const std::string&, const std::string&) override {}

  size_t Count(const std::string& name) {
    std::lock_guard lk(mu_);
    auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
  }
  // Waits (bounded) until at least n events of that name were emitted.
  bool WaitCount(const std::string& name, size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWaitBound, [&] {
      auto it = counts_.find(name);
      return it != counts_.end() && it->second >= n;
    });
  }
  // When the n-th "response:stream" event (1-based) was emitted; none if not in time.
  std::optional<SteadyTime> WaitStream(size_t n) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kWaitBound, [&] { return streamAt_.size() >= n; })) return std::nullopt;
    return streamAt_[n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, size_t> counts_;
  std::vector<SteadyTime> streamAt_;
};

}  // namespace cw::bench
