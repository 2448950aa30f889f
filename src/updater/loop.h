#pragma once
// The periodic update check: a first check shortly after start (or at once on a trigger),
// then one every interval, restarted after each check. Triggers never wait: one pending
// request absorbs any further ones. Between checks no thread waits: a clock timer starts
// each check as a pool task.
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/life_guard.h"
#include "base/task.h"
#include "updater/manifest.h"

namespace cw::updater {

inline constexpr Duration kCheckInterval = std::chrono::hours(6);
inline constexpr Duration kFirstCheckDelay = std::chrono::seconds(3);

// Called after every check on the check's task: the result, or the check's error.
using EmitFunc = std::function<void(const Result&, const Error&)>;

class Loop {
 public:
  Loop(UpdateChecker& checker, Duration interval, EmitFunc emit, Clock& clock = SystemClock())
      : checker_(checker), interval_(interval), emit_(std::move(emit)), clock_(clock) {}

  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Starts checking and returns; checking ends with ctx. Once per loop.
  void Start(const ContextPtr& ctx);
  // Start, then wait until ctx is done and a check under way has finished.
  void Run(const ContextPtr& ctx);
  // Requests a check now; safe from any thread, never blocks.
  void TriggerCheck();

 private:
  void ArmLocked(Duration d);
  void BeginLocked();
  void CheckAndEmit();

  UpdateChecker& checker_;
  Duration interval_;
  EmitFunc emit_;
  Clock& clock_;

  // Guards what follows. Never held while a check or emit_ runs.
  std::mutex mu_;
  ContextPtr ctx_;
  uint64_t ctxHook_ = 0;
  std::unique_ptr<Timer> timer_;
  bool checking_ = false;
  bool triggered_ = false;  // before start, or while a check runs
  TaskGroup tasks_;
  std::shared_ptr<LifeGuard<Loop>> alive_ = LifeGuard<Loop>::For(this);
};

}  // namespace cw::updater
