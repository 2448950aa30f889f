#include "updater/loop.h"

namespace cw::updater {

namespace {

// Waits for a trigger, the timer or the end of ctx; false when ctx ended.
bool WaitForNext(const ContextPtr& ctx, const ChanPtr<bool>& trigger, Clock& clock, Duration d) {
  ChanTimer timer(clock, d);
  bool done = false;
  Select()
      .Done(ctx, [&] { done = true; })
      .Recv(trigger, [](std::optional<bool>) {})
      .Recv(timer.C(), [](std::optional<SysTime>) {})
      .Wait();
  return !done;
}

}  // namespace

void Loop::CheckAndEmit(const ContextPtr& ctx) {
  auto r = checker_.Check(ctx);
  if (ctx->Done()) return;
  if (r) emit_(*r, Error());
  else emit_(Result{}, r.error());
}

void Loop::Run(const ContextPtr& ctx) {
  if (interval_ >= std::chrono::seconds(1) && !WaitForNext(ctx, trigger_, clock_, kFirstCheckDelay)) return;
  if (ctx->Done()) return;
  CheckAndEmit(ctx);
  for (;;) {
    if (!WaitForNext(ctx, trigger_, clock_, interval_)) return;
    CheckAndEmit(ctx);
  }
}

}  // namespace cw::updater
