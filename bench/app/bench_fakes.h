#pragma once
// Collaborators of the live pipeline for the benchmarks: a transcription provider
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

#include "app/pipeline_fakes.h"
#include "live/capture.h"
#include "providers/provider.h"
#include "shell/shell.h"
#include "stt/provider.h"

namespace cw::bench {

using SteadyTime = std::chrono::steady_clock::time_point;
inline constexpr auto kWaitBound = std::chrono::seconds(5);

// Accepts and drops every portion without logging it, as a provider whose network write costs
// nothing would.
class DiscardingSTT : public testing::ScriptedSTT {
 public:
  Error SendAudio(const ContextPtr&, const std::string&, const std::string& pcm, int) override {
    std::lock_guard lk(mu);
    sentBytes += pcm.size();
    return {};
  }
  Error Commit(const std::string&) override { return {}; }
  size_t Subscribers() {
    std::lock_guard lk(mu);
    return subs.size();
  }

  size_t sentBytes = 0;
};

// Decision prompts get `decisionReply` at once; every answer prompt gets an open queue that the
// benchmark feeds (AnswerQueue).
class BenchAI : public testing::ScriptedAI {
 public:
  using Chunk = providers::StreamChunk;

  Expected<providers::StreamQueue> SendPrompt(const ContextPtr&, const std::string& prompt,
                                              const providers::PromptOptions&) override {
    const SteadyTime entered = std::chrono::steady_clock::now();
    const bool isDecision = prompt.find("Response Decision Task") != std::string::npos;
    auto q = MakeChan<Chunk>(providers::kStreamQueueCapacity);
    std::string reply;
    {
      std::lock_guard lk(benchMu);
      if (isDecision) {
        decisionEntered.push_back(entered);
        reply = decisionReply;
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
    std::lock_guard lk(benchMu);
    decisionReply = std::move(reply);
  }
  // When the n-th decision prompt (1-based) reached the provider; none if it did not in time.
  std::optional<SteadyTime> WaitDecision(size_t n) {
    std::unique_lock lk(benchMu);
    if (!cv.wait_for(lk, kWaitBound, [&] { return decisionEntered.size() >= n; })) return std::nullopt;
    return decisionEntered[n - 1];
  }
  // The queue of the n-th answer prompt (1-based); null if it did not arrive in time.
  providers::StreamQueue WaitAnswerQueue(size_t n) {
    std::unique_lock lk(benchMu);
    if (!cv.wait_for(lk, kWaitBound, [&] { return answerQueues.size() >= n; })) return nullptr;
    return answerQueues[n - 1];
  }

  std::mutex benchMu;  // guards the fields below
  std::condition_variable cv;
  std::string decisionReply = "NO";
  std::vector<SteadyTime> decisionEntered;
  std::vector<providers::StreamQueue> answerQueues;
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
