/*
 * Stands in for the managed-session backend with five scripted queues, one per backend operation.
 * Each override appends a call label such as "refresh sess-1" to a log, then returns the front of
 * its queue, or a fixed default when that queue is empty. Tests fill the queues before the calls,
 * then read Calls() for the order of the calls or block in WaitForCalls until a count is reached.
 * One mutex guards both the log and the queues, and the condition variable is signalled on every
 * call, so calls made on other threads can be awaited.
 */
#pragma once
// A scripted managed-session backend: each call takes the next scripted result (or a default)
// and is recorded, so tests see exactly which calls were made in which order.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "api/errors.h"
#include "premium/session_manager.h"

namespace cw::premium::testing {

class FakeBackend : public Backend {
 public:
  template <class T>
  using Script = std::deque<Expected<T>>;

  Expected<api::PremiumSessionStartResponse> StartPremiumSession() override {
    return Next(starts, "start", Expected<api::PremiumSessionStartResponse>(DefaultStart()));
  }
  Expected<api::PremiumSessionRefreshResponse> RefreshPremiumTokens(const std::string& id) override {
    return Next(refreshes, "refresh " + id,
                Expected<api::PremiumSessionRefreshResponse>(api::PremiumSessionRefreshResponse{}));
  }
  Expected<std::string> RequestSTTToken(const std::string& id) override {
    return Next(sttTokens, "stt-token " + id, Expected<std::string>("stt-fresh"));
  }
  Expected<api::PremiumSessionFinishResponse> FinishPremiumSession(const std::string& id) override {
    return Next(finishes, "finish " + id,
                Expected<api::PremiumSessionFinishResponse>(api::PremiumSessionFinishResponse{3}));
  }
  Expected<api::PremiumSessionFinishResponse> FinishActivePremiumSession() override {
    return Next(finishActives, "finish-active",
                Expected<api::PremiumSessionFinishResponse>(api::PremiumSessionFinishResponse{0}));
  }

  // The start result used when the starts queue is empty: session sess-1 with key or-key-1,
  // speaker token spk-tok-1, microphone token mic-tok-1 and an empty last field.
  static api::PremiumSessionStartResponse DefaultStart() {
    return {"sess-1", "or-key-1", "spk-tok-1", "mic-tok-1", ""};
  }
  // Gives a failed result carrying a NETWORK_ERROR API error, ready to push onto any queue to
  // script an unreachable server.
  static std::unexpected<Error> ServerDown() {
    return Fail(api::NewAPIError("NETWORK_ERROR", "Failed to connect to server"));
  }

  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Waits (really, bounded) until n calls were made.
  bool WaitForCalls(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return calls_.size() >= n; });
  }

  // Set before the calls they script (guarded by mu_ while calls run).
  Script<api::PremiumSessionStartResponse> starts;
  Script<api::PremiumSessionRefreshResponse> refreshes;
  Script<std::string> sttTokens;
  Script<api::PremiumSessionFinishResponse> finishes;
  Script<api::PremiumSessionFinishResponse> finishActives;

 private:
  template <class T>
  Expected<T> Next(Script<T>& s, std::string call, Expected<T> dflt) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
    // Wakes WaitForCalls on every call, since a waiter may need any count.
    cv_.notify_all();
    // An empty queue yields the default each time. Refresh gives an empty response, stt-token
    // gives "stt-fresh", finish bills 3 minutes and finish-active bills 0.
    if (s.empty()) return dflt;
    auto r = std::move(s.front());
    s.pop_front();
    return r;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

}  // namespace cw::premium::testing
