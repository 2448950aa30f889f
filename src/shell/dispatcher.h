#pragma once
// Runs the page's calls for a shell: parses each message (nesting limited), holds calls
// until start-up has finished, and runs them on two lanes of workers so that operations
// marked slow (health checks, requests to an AI) never make quick ones wait. Both lanes
// are bounded; a call that cannot be queued is answered at once with an error.
//
// Threads: every public method may be called from any thread; replies are made on a
// worker thread, or on the submitting thread when the call is refused.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "shell/shell.h"

namespace cw::shell {

// Texts of the answers the dispatcher makes itself.
inline constexpr const char* kInvalidCallMessage = "invalid call message";
inline constexpr const char* kNotReadyMessage = "not ready: the program is still starting";
inline constexpr const char* kBusyMessage = "too many calls waiting; try again later";

struct StartTimerGuard;

class CallDispatcher {
 public:
  struct Options {
    int fastWorkers = 4;
    int slowWorkers = 4;
    size_t maxQueued = 64;               // calls waiting to start
    size_t maxSlowQueued = 16;           // slow calls waiting for a slow worker
    size_t maxQueuedBytes = 16u << 20;   // message text waiting, both lanes together
    Duration startWait = std::chrono::seconds(30);  // how long a call waits for start-up
    Clock* clock = nullptr;              // the system clock when null
  };
  using Reply = std::function<void(Json answer)>;

  CallDispatcher(const OperationTable& ops, Options opts);
  ~CallDispatcher();
  CallDispatcher(const CallDispatcher&) = delete;
  CallDispatcher& operator=(const CallDispatcher&) = delete;

  // Queues one call message; refused calls are answered before this returns. Calls
  // submitted after Close are dropped.
  void Submit(std::string text, Reply reply);
  // Start-up has finished: held calls run, later ones run as they come.
  void Open();
  // No new calls; queued ones are dropped, running ones finish. Join also waits for them.
  void Close();
  void Join();

  // Calls waiting for a worker, for diagnostics and tests.
  size_t Queued();

 private:
  struct Item {
    std::string text;  // the raw message (fast lane, before parsing)
    Json msg;          // the parsed message (slow lane)
    size_t bytes = 0;
    SysTime arrived;
    Reply reply;
  };
  void FastLoop();
  void SlowLoop();
  void Run(Item& it);
  void ArmStartTimerLocked();
  void ExpireHeld();

  const OperationTable& ops_;
  Options opts_;
  Clock& clock_;

  std::mutex mu_;  // guards everything below
  std::condition_variable fastCv_, slowCv_;
  std::deque<Item> fast_, slow_;
  size_t bytes_ = 0;
  bool open_ = false, closed_ = false;
  std::unique_ptr<Timer> startTimer_;
  std::vector<std::thread> threads_;
  std::shared_ptr<StartTimerGuard> guard_;
};

}  // namespace cw::shell
