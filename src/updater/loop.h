#pragma once
// The periodic update check: a first check shortly after start (or at once on a trigger),
// then one every interval, restarted after each check. Triggers never wait: one pending
// request absorbs any further ones.
#include <functional>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "updater/manifest.h"

namespace cw::updater {

inline constexpr Duration kCheckInterval = std::chrono::hours(6);
inline constexpr Duration kFirstCheckDelay = std::chrono::seconds(3);

// Called after every check on the loop's thread: the result, or the check's error.
using EmitFunc = std::function<void(const Result&, const Error&)>;

class Loop {
 public:
  Loop(UpdateChecker& checker, Duration interval, EmitFunc emit, Clock& clock = SystemClock())
      : checker_(checker), interval_(interval), emit_(std::move(emit)), clock_(clock) {}

  // Runs until ctx is done.
  void Run(const ContextPtr& ctx);
  // Requests a check now; safe from any thread, never blocks.
  void TriggerCheck() { trigger_->TrySend(true); }

 private:
  void CheckAndEmit(const ContextPtr& ctx);

  UpdateChecker& checker_;
  Duration interval_;
  EmitFunc emit_;
  Clock& clock_;
  ChanPtr<bool> trigger_ = MakeChan<bool>(1);
};

}  // namespace cw::updater
