#pragma once
// Runs the page's calls for a shell: parses each message (nesting limited), holds calls
// until start-up has finished, and runs them in two lanes so that operations marked slow
// (health checks, requests to an AI) never make quick ones wait. Both lanes are bounded;
// a call that cannot be queued is answered at once with an error.
//
// Threads: the dispatcher owns none. Each lane drains its queue through tasks on the
// shared worker pool, at most fastWorkers / slowWorkers at a time; the pool grows while
// slow calls block, so quick ones still find a worker, and an idle program holds no thread
// for its page. Every public method may be called from any thread; replies are made on a
// pool thread, or on the submitting thread when the call is refused.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/life_guard.h"
#include "base/pool.h"
#include "shell/shell.h"

namespace cw::shell {

// Texts of the answers the dispatcher makes itself.
inline constexpr const char* kInvalidCallMessage = "invalid call message";
inline constexpr const char* kNotReadyMessage = "not ready: the program is still starting";
inline constexpr const char* kBusyMessage = "too many calls waiting; try again later";

class CallDispatcher {
 public:
  struct Options {
    int fastWorkers = 4;
    int slowWorkers = 4;
    size_t maxQueued = 64;                          // calls waiting to start
    size_t maxSlowQueued = 16;                      // slow calls waiting for a slow worker
    size_t maxQueuedBytes = 16u << 20;              // message text waiting, both lanes together
    Duration startWait = std::chrono::seconds(30);  // how long a call waits for start-up
    Clock* clock = nullptr;                         // the system clock when null
    WorkerPool* pool = nullptr;                     // the shared pool when null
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
  void SpawnLocked();
  bool TakeLocked(std::deque<Item>& q, int& running, int& looking, Item& out);
  void FastDrain();
  void SlowDrain();
  void Run(Item& it);
  void ArmStartTimerLocked();
  void ExpireHeld();

  const OperationTable& ops_;
  Options opts_;
  Clock& clock_;
  WorkerPool& pool_;

  std::mutex mu_;                   // guards everything below
  std::condition_variable idleCv_;  // a drain task ended
  std::deque<Item> fast_, slow_;
  // Drain tasks on the pool, and those of them looking for their next call.
  int fastRunning_ = 0, slowRunning_ = 0;
  int fastLooking_ = 0, slowLooking_ = 0;
  size_t bytes_ = 0;
  bool open_ = false, closed_ = false;
  std::unique_ptr<Timer> startTimer_;
  std::shared_ptr<LifeGuard<CallDispatcher>> guard_ = LifeGuard<CallDispatcher>::For(this);
};

}  // namespace cw::shell
