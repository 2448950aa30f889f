/*
 * Tests script these collaborators by setting their public fields before or during a run, such as
 * failStart, failSend, the decision and answer chunk lists and the answer gate, and then read back
 * what was recorded. Each class pairs its mutex with a condition variable notified on the event
 * tests wait for: capture starting, audio bytes sent, or a prompt arriving. Waits take a bound and
 * return false when it passes, so a stalled pipeline fails a test instead of hanging it. `Block`
 * builds the synthetic PCM chunks fed to the pipeline.
 */
#pragma once
// Scripted collaborators of the live pipeline: capturers, a transcription provider and an
// AI provider, each recording what the pipeline did with it. mu guards every field.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>

#include "live/capture.h"
#include "providers/provider.h"
#include "stt/provider.h"

namespace cw::testing {

class ScriptedCapturer : public AudioCapturer {
 public:
  Expected<AudioQueue> Start(const ContextPtr&) override {
    AudioQueue q;
    {
      std::lock_guard lk(mu);
      // The failure flag is checked first, then a second start while a queue exists is refused;
      // each success opens a new queue of capacity 500 and counts one start.
      if (failStart) return Fail(NewError("device unavailable"));
      if (queue) return Fail(NewError("already capturing"));
      queue = MakeChan<audio::AudioChunk>(500);
      ++starts;
      q = queue;
    }
    // Notifies after the lock is released; the queue pointer was copied under the lock for the
    // return.
    started.notify_all();
    return q;
  }
  // Waits until capture runs; false after the bound.
  bool WaitCapturing(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu);
    return started.wait_for(lk, bound, [&] { return queue != nullptr; });
  }
  // Closing the queue lets the reader see the end of capture. Stops are counted even when nothing
  // was capturing, and `Close` counts as a stop too.
  Error Stop() override {
    std::lock_guard lk(mu);
    if (queue) queue->Close();
    queue.reset();
    ++stops;
    return {};
  }
  Error Close() override { return Stop(); }
  bool IsCapturing() override {
    std::lock_guard lk(mu);
    return queue != nullptr;
  }
  // Copies the queue pointer under the lock and sends without holding mu; returns false when
  // capture is not running or the send fails.
  bool Push(audio::AudioChunk c) {
    AudioQueue q;
    {
      std::lock_guard lk(mu);
      q = queue;
    }
    return q && q->Send(std::move(c));
  }

  std::mutex mu;
  std::condition_variable started;
  AudioQueue queue;
  bool failStart = false;
  int starts = 0, stops = 0;
};

class ScriptedSTT : public stt::Provider {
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
    return {{"auto", "Auto-detect", ""}, {"en", "English", ""}, {"de", "German", ""}};
  }
  std::string GetCurrentLanguage() const override {
    std::lock_guard lk(mu);
    return language;
  }
  Error SetLanguage(const std::string& code) override {
    std::lock_guard lk(mu);
    language = code;
    return {};
  }
  bool SupportsLanguageSelection() const override { return true; }
  Duration TrailingSilenceDuration() const override { return std::chrono::seconds(3); }
  // Each call appends a line such as "start speaker", "send speaker 3200" or "commit speaker" to
  // `calls`, so tests can assert the exact order of calls.
  Error StartStreaming(const ContextPtr&, const std::string& source) override {
    std::lock_guard lk(mu);
    calls.push_back("start " + source);
    streaming.insert(source);
    return {};
  }
  Error StopStreaming(const std::string& source) override {
    std::lock_guard lk(mu);
    calls.push_back("stop " + source);
    streaming.erase(source);
    return {};
  }
  bool IsStreaming(const std::string& source) const override {
    std::lock_guard lk(mu);
    return streaming.count(source) != 0;
  }
  Error SendAudio(const ContextPtr&, const std::string& source, const std::string& pcm, int rate) override {
    {
      std::lock_guard lk(mu);
      calls.push_back("send " + source + " " + std::to_string(pcm.size()));
      // Bytes accumulate per source across every send; `WaitSent` compares against this running
      // total.
      sent[source] += pcm.size();
    }
    changed.notify_all();
    return {};
  }
  // Waits until at least bytes of audio were sent for source; false after the bound.
  bool WaitSent(const std::string& source, size_t bytes, std::chrono::milliseconds bound) {
    std::unique_lock lk(mu);
    // `operator[]` adds a zero entry for a source that has sent nothing yet.
    return changed.wait_for(lk, bound, [&] { return sent[source] >= bytes; });
  }
  Error Commit(const std::string& source) override {
    std::lock_guard lk(mu);
    calls.push_back("commit " + source);
    return {};
  }
  stt::EventChan Subscribe() override {
    std::lock_guard lk(mu);
    // Every subscriber gets its own channel with capacity 100; `Publish` offers each event to all
    // of them.
    auto c = MakeChan<stt::TranscriptionEvent>(100);
    subs.push_back(c);
    return c;
  }
  void UnsubscribeChannel(const stt::EventChan& ch) override {
    std::lock_guard lk(mu);
    // The channel is dropped from the list and then closed, so its reader sees the end.
    std::erase(subs, ch);
    ch->Close();
  }
  void Unsubscribe() override {
    std::lock_guard lk(mu);
    for (auto& s : subs) s->Close();
    subs.clear();
  }
  // Copies the subscriber list under the lock and sends outside it with `TrySend`, so publishing
  // never holds mu while touching a channel.
  void Publish(const stt::TranscriptionEvent& ev) {
    std::vector<stt::EventChan> s;
    {
      std::lock_guard lk(mu);
      s = subs;
    }
    for (auto& c : s) c->TrySend(ev);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  void ClearCalls() {
    std::lock_guard lk(mu);
    calls.clear();
  }

  mutable std::mutex mu;
  std::condition_variable changed;  // audio was sent
  std::string language = "en";
  std::vector<std::string> calls;
  std::set<std::string> streaming;
  std::map<std::string, size_t> sent;
  std::vector<stt::EventChan> subs;
};

// Answers decision prompts with `decision` and other prompts with `answer` pieces. A gate,
// when set, holds each answer until the test opens it.
class ScriptedAI : public providers::ContextAwareProvider {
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
  providers::ProviderStatus Status() override {
    std::lock_guard lk(mu);
    return status;
  }
  providers::ProviderType Type() override { return providers::kTypeAPI; }
  providers::SessionManager& GetSessionManager() override { return sessions; }
  void AddConversationToContext(const std::string& text) override { context.AddBunch(text); }
  providers::ConversationContext& GetConversationContext() override { return context; }

  Expected<providers::StreamQueue> SendPrompt(const ContextPtr&, const std::string& prompt,
                                              const providers::PromptOptions& opts) override {
    // A prompt is treated as a decision prompt only when it contains the decision task heading;
    // all others are answer prompts.
    bool isDecision = prompt.find("Response Decision Task") != std::string::npos;
    std::vector<Chunk> script;
    ChanPtr<bool> gate;
    struct Notify {
      std::condition_variable& cv;
      ~Notify() { cv.notify_all(); }
    };
    {
      Notify notify{changed};  // goes after lk: waiters wake once the prompt is recorded
      std::lock_guard lk(mu);
      (isDecision ? decisionPrompts : answerPrompts).push_back(prompt);
      options.push_back(opts);
      // The picture file only lives for the request, so it is read here.
      if (!opts.ScreenshotPath.empty()) {
        std::ifstream f(opts.ScreenshotPath, std::ios::binary);
        shots.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      }
      // Only answer prompts can fail, and the prompt, its options and any picture are recorded
      // before the failure is returned.
      if (!isDecision && failSend) return Fail(NewError("connection refused"));
      // The script is copied under the lock, so a test may change it while an earlier prompt is
      // still streaming.
      script = isDecision ? decision : answer;
      if (!isDecision) gate = answerGate;
    }
    auto q = MakeChan<Chunk>(100);
    // Waits outside the lock until the test sends one value on the gate; each answer prompt
    // consumes one value.
    if (gate) gate->Recv();
    for (auto& c : script) q->TrySend(c);
    // Closing right after the scripted chunks lets the reader see the end of the stream. Both
    // default scripts end with an empty chunk whose second field is true.
    q->Close();
    return q;
  }
  size_t DecisionCount() {
    std::lock_guard lk(mu);
    return decisionPrompts.size();
  }
  size_t AnswerCount() {
    std::lock_guard lk(mu);
    return answerPrompts.size();
  }
  // Waits until at least n answer prompts arrived; false after the bound.
  bool WaitAnswers(size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lk(mu);
    return changed.wait_for(lk, bound, [&] { return answerPrompts.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable changed;  // a prompt arrived
  providers::ProviderStatus status = providers::kStatusAvailable;
  // The default decision is "YES", so every decision prompt leads on to an answer prompt unless a
  // test changes it.
  std::vector<Chunk> decision = {{"YES", false, {}}, {"", true, {}}};
  std::vector<Chunk> answer = {{"Hello ", false, {}}, {"there", false, {}}, {"", true, {}}};
  bool failSend = false;
  ChanPtr<bool> answerGate;
  std::vector<std::string> decisionPrompts, answerPrompts;
  std::vector<providers::PromptOptions> options;
  std::vector<std::string> shots;  // the picture of each request that carried one
  providers::SessionManager sessions{"groq-api"};
  providers::ConversationContext context;
};

// Fills 16-bit little-endian samples that alternate between -amplitude and +amplitude; an odd
// trailing byte stays zero. For example, 8 bytes at 8000 give the samples -8000, 8000, -8000,
// 8000, and amplitude 0 gives silence. Chunks are tagged as "speaker" audio, mono at 16 kHz.
inline audio::AudioChunk Block(size_t bytes, int16_t amplitude, SysTime ts = {}) {
  audio::AudioChunk c;
  c.Data.resize(bytes);
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    int16_t v = (i / 2) % 2 ? amplitude : static_cast<int16_t>(-amplitude);
    c.Data[i] = static_cast<uint8_t>(v & 0xff);
    c.Data[i + 1] = static_cast<uint8_t>((v >> 8) & 0xff);
  }
  c.Source = "speaker";
  c.SampleRate = 16000;
  c.Channels = 1;
  c.Timestamp = ts;
  return c;
}

}  // namespace cw::testing
